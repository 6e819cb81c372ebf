/*
 * Turns the report of a sync or a check into Prometheus text and puts such text on disk in one
 * step. The two format functions build a string from small helpers: family() writes a header, the
 * samples follow it, and label() makes outside text fit between quotes. They touch no file;
 * writeTextfile() takes the finished string and moves it into place through a temporary file,
 * which it removes when a later step fails.
 */
#include "textfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "findings.h"
#include "prom/expose.h"
#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

// A label value as the text format carries it; bytes that are not UTF-8 are written the
// way the tool's messages quote them.
std::string label(const std::string& s) {
  std::string out;
  // Quotes and backslashes that goQuote adds are escaped here in turn, so the result can stand
  // between the label's own quotes, which the caller writes.
  prom::appendEscaped(out, text::validUtf8(s) ? s : text::goQuote(s), true);
  return out;
}

// Starts a metric family. Its samples must follow before the next call, since the text format
// wants them grouped under their header.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void versionInfo(std::string& out, std::string_view version) {
  family(out, "vux_transit_rules_build_info", "gauge",
         "The version of vux-transit-rules that wrote this file; always 1.");
  out += fmt::format("vux_transit_rules_build_info{{version=\"{}\"}} 1\n",
                     label(std::string(version)));
}

// The header is written even when nics is empty. Both commands use this family name, and the
// command label keeps their series apart.
void uncountedSeries(std::string& out, std::string_view command,
                     const std::vector<UncountedNic>& nics) {
  family(out, "vux_transit_rules_uncounted_interface", "gauge",
         "An interface of a running VM that the exporter does not count (its name does not "
         "begin with tap), as the last run of the command saw it; always 1.");
  for (const auto& n : nics) {
    out += fmt::format(
        "vux_transit_rules_uncounted_interface{{command=\"{}\",vm=\"{}\",interface=\"{}\"}} 1\n",
        command, label(n.vm), label(n.interface));
  }
}

}  // namespace

// Writes the same families whatever the outcome, so a failed sync still shows its time, a 0 for
// success and whatever counts the report holds.
std::string formatSyncTextfile(const SyncReport& r, std::string_view version) {
  std::string out;
  family(out, "vux_transit_rules_sync_timestamp_seconds", "gauge",
         "When the last vux-transit-rules sync ended, in seconds since the epoch.");
  // Three fixed decimals keep the time in plain notation: 1767225600.25 is written as
  // 1767225600.250.
  out += fmt::format("vux_transit_rules_sync_timestamp_seconds {:.3f}\n", r.endedAt);
  family(out, "vux_transit_rules_sync_success", "gauge",
         "1 when the last sync brought the chain in step with the running VMs, else 0.");
  out += fmt::format("vux_transit_rules_sync_success {}\n", r.succeeded ? 1 : 0);
  family(
      out, "vux_transit_rules_sync_configured", "gauge",
      "1 when the last sync had an -uplink to work with, 0 when it did nothing for want of one.");
  out += fmt::format("vux_transit_rules_sync_configured {}\n", r.configured ? 1 : 0);
  family(out, "vux_transit_rules_sync_rules", "gauge",
         "Rules the last successful sync added, deleted and kept.");
  for (auto [change, n] : {std::pair{"added", r.added}, {"deleted", r.deleted}, {"kept", r.kept}}) {
    out += fmt::format("vux_transit_rules_sync_rules{{change=\"{}\"}} {}\n", change, n);
  }
  family(out, "vux_transit_rules_sync_taps", "gauge", "Taps of running VMs the last sync saw.");
  out += fmt::format("vux_transit_rules_sync_taps {}\n", r.taps);
  family(out, "vux_transit_rules_sync_vms", "gauge", "Running VMs the last sync saw.");
  out += fmt::format("vux_transit_rules_sync_vms {}\n", r.vms);
  uncountedSeries(out, "sync", r.uncounted);
  versionInfo(out, version);
  return out;
}

std::string formatCheckTextfile(const CheckReport& r, std::string_view version) {
  std::string out;
  family(out, "vux_transit_rules_check_timestamp_seconds", "gauge",
         "When the last vux-transit-rules check ended, in seconds since the epoch.");
  out += fmt::format("vux_transit_rules_check_timestamp_seconds {:.3f}\n", r.endedAt);
  family(out, "vux_transit_rules_check_success", "gauge",
         "1 when the last check could list the VMs and the chain, else 0.");
  out += fmt::format("vux_transit_rules_check_success {}\n", r.looked ? 1 : 0);
  // After a failed look the counts are unknown, and a 0 would read as "nothing found", so these
  // families are left out altogether.
  if (r.looked) {
    family(out, "vux_transit_rules_check_findings", "gauge",
           "Findings of the last check, by kind (see vux-transit-rules(8)).");
    std::map<std::string, size_t> all = r.findings;
    // try_emplace adds a 0 only for kinds the report lacks: with missing at 3, that 3 stays and
    // the other known kinds become 0. Kinds outside the list keep their counts too.
    for (const FindingKind k : kAllFindingKinds) all.try_emplace(std::string(kindName(k)), 0);
    for (const auto& [kind, n] : all) {
      out += fmt::format("vux_transit_rules_check_findings{{kind=\"{}\"}} {}\n", label(kind), n);
    }
    family(out, "vux_transit_rules_check_taps", "gauge", "Taps of running VMs the last check saw.");
    out += fmt::format("vux_transit_rules_check_taps {}\n", r.taps);
    family(out, "vux_transit_rules_check_rules", "gauge",
           "Rules in the chain the last check read.");
    out += fmt::format("vux_transit_rules_check_rules {}\n", r.rules);
    uncountedSeries(out, "check", r.uncounted);
  }
  versionInfo(out, version);
  return out;
}

// The directory must exist already. Until the rename at the end, a failure leaves the file at path
// as it was.
Result<void> writeTextfile(const std::string& dir, std::string_view name,
                           std::string_view content) {
  const std::string path = dir + "/" + std::string(name);
  // The same directory means the same file system, which rename needs. The process id keeps two
  // runs at once from writing into one temporary file.
  const std::string tmp = fmt::format("{}/.{}.{}", dir, name, ::getpid());
  // Readable by node_exporter's user; nothing in it is secret.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(fmt::format("cannot create {}: {}", tmp, text::errnoText(errno)));
  // The umask must not make it unreadable to the collector.
  (void)::fchmod(fd.get(), 0644);
  if (!text::writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    // Saved first, because closing and unlinking may overwrite errno before the message is made.
    const int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", tmp, text::errnoText(err)));
  }
  // Closing can still report a write error, so it is checked before the old file is replaced.
  if (!fd.close()) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", tmp, text::errnoText(err)));
  }
  // rename swaps the name in one step, so a reader that has the old file open goes on reading the
  // old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot rename {} to {}: {}", tmp, path, text::errnoText(err)));
  }
  return {};
}

}  // namespace vux::transit
