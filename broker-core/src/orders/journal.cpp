#include "broker-core/src/orders/journal.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"

#include <utility>

namespace broker_core::orders {

std::filesystem::path pending_intents_path(const std::filesystem::path& account_folder) {
  return account_folder / kPendingIntentsFileName;
}

std::string journal_cannot_be_read_text(std::string_view broker) {
  std::string text(broker);
  text += " pending intent journal cannot be read";
  return text;
}

std::string journal_unreadable_text(std::string_view broker) {
  std::string text(broker);
  text += " pending intent journal is unreadable. Review your ";
  text += broker;
  text += " order book before restoring this file.";
  return text;
}

std::expected<PendingIntentJournal, std::string> load_pending_intents(
    const std::filesystem::path& account_folder, std::string_view broker) {
  auto bytes = foundation::fs::read_file(pending_intents_path(account_folder));
  if (!bytes) {
    if (bytes.error().code == foundation::fs::Error::Code::kNotFound) {
      return PendingIntentJournal{};
    }
    return std::unexpected(journal_cannot_be_read_text(broker));
  }
  auto parsed = foundation::json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(journal_unreadable_text(broker));
  PendingIntentJournal journal;
  for (auto& [id, body] : parsed->items()) journal.emplace(id, std::move(body));
  return journal;
}

std::string serialize_pending_intents(const PendingIntentJournal& journal) {
  // nlohmann::json objects keep their members sorted by name, and the writer writes a dynamic
  // object in ascending byte order: the file's order whatever order the entries came in.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, body] : journal) object[id] = body;
  return foundation::json::write(object);
}

}  // namespace broker_core::orders

namespace broker_core::orders {

namespace {

std::string broker_text(std::string_view head, std::string_view broker) {
  std::string text(head);
  text += broker;
  text += " pending intents";
  return text;
}

}  // namespace

std::string journal_serialize_failed_text(std::string_view broker) {
  return broker_text("Unable to serialize ", broker);
}

std::string journal_save_failed_text(std::string_view broker) {
  return broker_text("Unable to save ", broker);
}

std::string journal_commit_failed_text(std::string_view broker) {
  return broker_text("Unable to commit ", broker);
}

std::expected<void, std::string> save_pending_intents(const std::filesystem::path& account_folder,
                                                      std::string_view broker,
                                                      const PendingIntentJournal& journal,
                                                      foundation::fs::FileSystem& fs) {
  const std::string text = serialize_pending_intents(journal);
  // The writer replaces what it cannot write (invalid UTF-8, non-finite numbers); a journal that
  // would not read back as itself is refused rather than saved altered.
  auto back = foundation::json::parse(text);
  if (!back || !back->is_object() || back->size() != journal.size()) {
    return std::unexpected(journal_serialize_failed_text(broker));
  }
  for (const auto& [id, body] : journal) {
    const auto found = back->find(id);
    if (found == back->end() || *found != body) {
      return std::unexpected(journal_serialize_failed_text(broker));
    }
  }
  foundation::fs::ReplaceOptions options;
  options.side = foundation::fs::SideName::replace_extension(".pending");
  auto written =
      foundation::fs::replace_file(pending_intents_path(account_folder), text, options, fs);
  if (written) return {};
  using Code = foundation::fs::Error::Code;
  const Code code = written.error().code;
  if (code == Code::kRename || code == Code::kSyncDir) {
    return std::unexpected(journal_commit_failed_text(broker));
  }
  return std::unexpected(journal_save_failed_text(broker));
}

}  // namespace broker_core::orders
