/*
 * Writes the defaults object into a caller's writer: write_defaults emits the "codex" key, then
 * write_codex_default supplies the whole inner object as its value.
 */
#include "route/model_manifest/defaults.hpp"

#include "strict_json/writer.hpp"

namespace dorv::model_manifest {

void write_codex_default(strict_json::Writer& w, const CodexDefault& value) {
  w.begin_object();
  w.field("model", value.model);
  w.field("effort", value.effort);
  w.end_object();
}

void write_defaults(strict_json::Writer& w, const Defaults& value) {
  w.begin_object();
  w.key("codex");
  write_codex_default(w, value.codex);
  w.end_object();
}

}  // namespace dorv::model_manifest
