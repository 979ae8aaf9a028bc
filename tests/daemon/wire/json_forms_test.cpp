// The records the daemon protocol carries as JSON text: compact request lines with exactly one
// line feed, and reply texts that must hold one document and nothing after it but white space.
#include "daemon/wire/json_forms.hpp"

#include <gtest/gtest.h>

#include "daemon/proto/dorv_v1.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::wire {
namespace {

TEST(DaemonJsonForms, RequestLinesAndLaunchSpecs) {
  auto empty = request_json_line(wire::DaemonRequest{wire::request::ListLiveCwds{}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\"op\":\"list_live_cwds\"}\n");

  launch_plan::WorkerLaunchSpec spec;
  spec.plan.command = {"claude", "line one\nline two"};
  spec.name = "multi\nline";
  auto text = launch_spec_json(spec);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_NE(text->find("line one\\nline two"), std::string::npos);
  auto line = request_json_line(wire::DaemonRequest{wire::request::Create{spec}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_EQ(line->find('\r'), std::string::npos);
}

TEST(DaemonJsonForms, ReplyTextsReadOneDocument) {
  auto none = proto::dorv_v1::gc_reply_from_json("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("json conversion failed: ", 0), 0u)
      << none.error().message();
  strict_json::Writer w;
  write_json(w, wire::ProcTreeSnapshot{});
  const std::string snap = w.take();
  EXPECT_TRUE(proto::dorv_v1::proc_snapshot_from_json(snap + "  \n"));
  auto twice = proto::dorv_v1::proc_snapshot_from_json(snap + " {}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message().rfind("json conversion failed: ", 0), 0u);
}

}  // namespace
}  // namespace dorv::daemon::wire
