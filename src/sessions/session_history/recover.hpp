#pragma once
// The walk over an agent's transcript folders that session history imports earlier sessions
// from: one folder listing open at a time, only the files directly inside each folder, every
// "*.jsonl" name handed to the transcript summary of the directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorv::session_history::recover {

// The summary of one transcript for a directory key: an entry, or none when the file cannot be
// read or belongs to another directory.
template <class Entry>
using Summarize =
    std::function<std::optional<Entry>(const std::filesystem::path& path, const std::string& key)>;

// The extension test of a listing name: "a.jsonl" and "f.x.jsonl" pass, ".jsonl", "b.JSONL" and
// "c.jsonl.bak" do not.
bool has_jsonl_extension(const std::string& file_name);

template <class Entry>
class TranscriptWalk {
 public:
  TranscriptWalk(const std::vector<std::filesystem::path>& folders, std::string key,
                 Summarize<Entry> summarize)
      : folders_(folders), key_(std::move(key)), summarize_(std::move(summarize)) {}

  // The next entry, or none at the end (and ever after).
  std::optional<Entry> next() {
    for (;;) {
      while (listing_) {
        std::error_code ec;
        if (*listing_ == std::filesystem::directory_iterator()) {
          listing_.reset();
          break;
        }
        const auto entry = **listing_;
        listing_->increment(ec);
        if (ec) listing_.reset();  // the rest of this folder cannot be read
        if (auto e = transcript_entry_for_file(entry)) return e;
      }
      if (index_ >= folders_.size()) return std::nullopt;
      std::error_code ec;
      std::filesystem::directory_iterator it(folders_[index_++], ec);
      if (!ec) listing_ = std::move(it);
    }
  }

  std::optional<Entry> transcript_entry_for_file(const std::filesystem::directory_entry& entry) {
    if (!has_jsonl_extension(entry.path().filename().string())) return std::nullopt;
    return summarize_(entry.path(), key_);
  }

 private:
  const std::vector<std::filesystem::path>& folders_;
  std::size_t index_ = 0;
  std::string key_;
  Summarize<Entry> summarize_;
  std::optional<std::filesystem::directory_iterator> listing_;
};

template <class Entry>
std::vector<Entry> collect_transcript_entries(TranscriptWalk<Entry> walk) {
  std::vector<Entry> out;
  while (auto e = walk.next()) out.push_back(std::move(*e));
  return out;
}

}  // namespace dorv::session_history::recover
