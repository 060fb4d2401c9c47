// Test-only: reading the core's notices and queued gossip in a form that
// makes a failing expectation say what happened.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/broadcast_queue.h"
#include "core/core.h"

namespace quorvel::core::testing {

// A short name of a notice's kind, e.g. "Recovered".
inline std::string notice_kind(const Notice& notice) {
  static constexpr const char* NAMES[] = {"Reply", "Joined",  "Suspect",      "Recovered",  "Dead",
                                          "Left",  "Updated", "NameConflict", "UserMessage"};
  return NAMES[notice.tag()];
}

// The kinds of the queued notices in order, e.g. {"Recovered", "Updated"}.
inline std::vector<std::string> notice_kinds(const Core& core) {
  std::vector<std::string> kinds;
  for (const Notice& notice : core.notice_queue) kinds.push_back(notice_kind(notice));
  return kinds;
}

// "Done", "Count 2" or "Refused 7".
inline std::string outcome_text(const ReplyOutcome& outcome) {
  if (const auto* count = std::get_if<ReplyOutcome::Count>(&outcome.value)) {
    return "Count " + std::to_string(count->count);
  }
  if (const auto* refused = std::get_if<ReplyOutcome::Refused>(&outcome.value)) {
    return "Refused " + std::to_string(static_cast<int>(refused->code));
  }
  return "Done";
}

// The queued replies in order, each as "<id> <outcome>", e.g. "3 Refused 2".
inline std::vector<std::string> replies(const Core& core) {
  std::vector<std::string> texts;
  for (const Notice& notice : core.notice_queue) {
    if (const auto* reply = std::get_if<Notice::Reply>(&notice.value)) {
      texts.push_back(std::to_string(reply->request_id) + " " + outcome_text(reply->outcome));
    }
  }
  return texts;
}

// The update queued for `name`, or nullptr.
inline const MembershipUpdate* queued_update(const Core& core, std::string_view name) {
  const auto key = core.membership_queue.name_index.find(name);
  if (key == core.membership_queue.name_index.end()) return nullptr;
  return &core.membership_queue.entries.at(key->second).update;
}

template <class Kind>
const Kind* queued(const Core& core, std::string_view name) {
  const MembershipUpdate* update = queued_update(core, name);
  return update ? std::get_if<Kind>(&update->value) : nullptr;
}

// Forget what construction and set-up queued, so a test sees only its own.
inline void clear_outputs(Core& core) {
  core.notice_queue.clear();
  core.membership_queue = {};
}

}  // namespace quorvel::core::testing
