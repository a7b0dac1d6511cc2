#include "broker-core/src/orders/journal.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/text_writer.h"
#include "foundation/src/text/utf8.h"

#include <algorithm>
#include <cmath>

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
  // The journal's map is in ascending byte order of the ids, and the writer writes the members
  // of every dynamic object (each body) in that order too: the bytes of the journal as one
  // object, without copying the bodies into one first.
  std::string out;
  // Room for a place-order body per entry, so that a large journal is not copied as it grows.
  out.reserve(128 + 384 * journal.size());
  out += '{';
  for (const auto& [id, body] : journal) {
    if (out.size() > 1) out += ',';
    foundation::json::TextWriter(out).string(id);
    out += ':';
    foundation::json::write_to(out, body);
  }
  out += '}';
  return out;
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

namespace {

// Whether the writer writes `value` so that the reader reads it back as it is: it replaces text
// that is not UTF-8 and numbers that are not finite, and the reader refuses binary values other
// than embedded records and containers nested kMaxDepth deep (`level` counts the containers around
// `value`, the journal's own object included).
bool reads_back_as_itself(const nlohmann::json& value, std::size_t level) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      return foundation::text::is_valid_utf8(value.get_ref<const std::string&>());
    case Type::number_float:
      return std::isfinite(value.get<double>());
    case Type::binary: {
      // A body its maker wrote once by the writer's rules (foundation/json's embedded record) is
      // written as those bytes: they are what was sent when they are the writer's, valid UTF-8.
      const auto& bytes = value.get_binary();
      return bytes.has_subtype() && bytes.subtype() == foundation::json::kRecordSubtype &&
             foundation::text::is_valid_utf8(
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Type::discarded:
      return false;
    case Type::array:
    case Type::object:
      if (level + 1 >= foundation::json::kMaxDepth) return false;
      for (const auto& [key, member] : value.items()) {
        if (value.is_object() && !foundation::text::is_valid_utf8(key)) return false;
        if (!reads_back_as_itself(member, level + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::expected<void, std::string> commit_pending_intents(const std::filesystem::path& account_folder,
                                                        std::string_view broker,
                                                        std::string_view text,
                                                        foundation::fs::FileSystem& fs) {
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

}  // namespace

std::expected<std::string, std::string> serialize_pending_intents_checked(
    const PendingIntentJournal& journal, std::string_view broker) {
  // The writer replaces what it cannot write; a journal that would not read back as itself is
  // refused rather than saved altered.
  for (const auto& [id, body] : journal) {
    if (!foundation::text::is_valid_utf8(id) || !reads_back_as_itself(body, 1)) {
      return std::unexpected(journal_serialize_failed_text(broker));
    }
  }
  return serialize_pending_intents(journal);
}

std::expected<void, std::string> save_pending_intents(const std::filesystem::path& account_folder,
                                                      std::string_view broker,
                                                      const PendingIntentJournal& journal,
                                                      foundation::fs::FileSystem& fs) {
  auto text = serialize_pending_intents_checked(journal, broker);
  if (!text) return std::unexpected(std::move(text.error()));
  return commit_pending_intents(account_folder, broker, *text, fs);
}

}  // namespace broker_core::orders

namespace broker_core::orders {

foundation::runtime::Task<std::expected<void, std::string>> save_pending_intents_locked(
    std::filesystem::path account_folder, std::string broker, PendingIntentsSnapshot snapshot,
    foundation::runtime::AsyncMutex& write_lock, foundation::fs::FileSystem& fs) {
  auto held = co_await write_lock.lock();
  auto text = snapshot();
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The guard goes with the file work: an awaiting task cancelled meanwhile lets go of the
  // result, not of the lock, while the pool still writes the side file.
  auto write = [folder = std::move(account_folder), broker = std::move(broker),
                text = std::move(*text), held = std::move(held), &fs]() mutable {
    auto saved = commit_pending_intents(folder, broker, text, fs);
    held.unlock();
    return saved;
  };
  co_return co_await foundation::runtime::spawn_blocking(std::move(write));
}

std::string invalid_reviewed_id_text(std::string_view broker) {
  std::string text("Invalid reviewed ");
  text += broker;
  text += " correlation ID";
  return text;
}

std::expected<std::vector<std::string>, std::string> reviewed_correlation_ids(
    const nlohmann::json& reviewed, std::string_view broker) {
  if (!reviewed.is_array()) return std::unexpected(invalid_reviewed_id_text(broker));
  std::vector<std::string> ids;
  ids.reserve(reviewed.size());
  for (const auto& id : reviewed) {
    if (!id.is_string()) return std::unexpected(invalid_reviewed_id_text(broker));
    ids.push_back(id.get_ref<const std::string&>());
  }
  return ids;
}

std::string hold_changed_text(std::string_view broker) {
  std::string text("The ");
  text += broker;
  text += " uncertain order hold changed. Refresh and review the new orders before clearing it.";
  return text;
}

bool review_covers_hold(std::span<const std::string> held, std::span<const std::string> reviewed) {
  return std::all_of(held.begin(), held.end(), [&](const std::string& id) {
    return std::find(reviewed.begin(), reviewed.end(), id) != reviewed.end();
  });
}

}  // namespace broker_core::orders
