#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "chain.h"
#include "sync_plan.h"

// The chain as nft lists it, and a plan applied as one nft transaction. Every failure is
// logged here, each line beginning with `who` (which run it is; empty for sync and check).
namespace vux::transit {

// sync's and check's bound on each nft run (the daemon's own listing has kNftTimeout).
inline constexpr std::chrono::milliseconds kCommandNftTimeout{std::chrono::seconds(60)};

// The chain's rules, or how listing them failed (logged already).
struct ListedChain {
  enum class Status { kListed, kFailed, kTimedOut };
  Status status = Status::kFailed;
  std::vector<ChainRule> rules;
  bool exists = false;
  bool listed() const { return status == Status::kListed; }
};
ListedChain listChain(const Settings& s, std::chrono::milliseconds timeout,
                      const std::string& who = "");

// Applies the plan's script as one transaction. Not kApplied (and said so) when nft
// refused it or ran out of time; nothing is then applied.
enum class Applied { kApplied, kRefused, kTimedOut };
Applied apply(const SyncPlan& plan, std::chrono::milliseconds timeout, const std::string& who);

}  // namespace vux::transit
