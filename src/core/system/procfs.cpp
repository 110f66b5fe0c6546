/*
 * Turns the text of /proc files into records, and asks the system for file-system figures and the
 * number of processes. The parsers work on text alone: they split it into lines and fields and
 * read most numbers through procNumber, so a malformed count becomes 0 instead of an error.
 * ProcReader::read supplies such text as a view into its one buffer, so a parser must be done with
 * it before the next read. The list from parseMounts is what realFilesystems filters, and
 * parseSelfStat needs the boot time that parseProcStat extracts.
 */
#include "core/system/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <set>

#include "core/base/fd.h"
#include "core/base/regex.h"

namespace vt {

// The whole text must be digits: "12kB", "-1", " 7", an empty text and a number beyond 64 bits all
// give 0, so callers cannot tell these from a real 0.
std::uint64_t procNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool parseProcStat(std::string_view text, ProcStat &out) {
  // Only the list is emptied; the other fields keep their earlier values when their line is
  // absent.
  out.cpus.clear();
  bool seen = false;
  forEachLine(text, [&](std::string_view line) {
    auto space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key.starts_with("cpu")) {
      // The "cpu" line has two blanks after its name, so runs of blanks are skipped. Columns past
      // the eighth are ignored, and missing ones stay empty and count as 0.
      std::string_view f[8];
      std::size_t n = 0, i = 0;
      while (n < 8 && i < rest.size()) {
        while (i < rest.size() && isBlank(rest[i])) ++i;
        std::size_t start = i;
        while (i < rest.size() && !isBlank(rest[i])) ++i;
        if (i > start) f[n++] = rest.substr(start, i - start);
      }
      CpuTimes t{procNumber(f[0]), procNumber(f[1]), procNumber(f[2]), procNumber(f[3]),
                 procNumber(f[4]), procNumber(f[5]), procNumber(f[6]), procNumber(f[7])};
      if (key == "cpu") {
        out.all = t;
        seen = true;
      } else {
        // The position is the order of the lines, not the CPU's number: with cpu1 offline, cpu2
        // lands at index 1.
        out.cpus.push_back(t);
      }
      return;
    }
    // The "intr" line goes on with a count per interrupt; its first number is the total.
    std::string_view first = trimBlanks(rest.substr(0, rest.find(' ')));
    if (key == "intr") out.interrupts = procNumber(first);
    else if (key == "ctxt") out.contextSwitches = procNumber(first);
    else if (key == "btime") out.bootTime = procNumber(first);
    else if (key == "processes") out.forks = procNumber(first);
    else if (key == "procs_running") out.running = procNumber(first);
    else if (key == "procs_blocked") out.blocked = procNumber(first);
  });
  return seen;
}

MemInfo parseMemInfoBytes(std::string_view text) {
  MemInfo m;
  forEachMemInfo(text, [&](std::string_view name, std::uint64_t bytes, bool) {
    // The flags tell a missing line from a value of 0. The comma keeps both assignments inside the
    // one branch.
    if (name == "MemTotal") m.total = bytes, m.hasTotal = true;
    else if (name == "MemFree") m.free = bytes;
    else if (name == "MemAvailable") m.available = bytes, m.hasAvailable = true;
    else if (name == "Buffers") m.buffers = bytes;
    else if (name == "Cached") m.cached = bytes;
    else if (name == "SReclaimable") m.reclaimable = bytes;
    else if (name == "SwapTotal") m.swapTotal = bytes;
    else if (name == "SwapFree") m.swapFree = bytes;
  });
  return m;
}

std::optional<LoadAvg> parseLoadAvg(std::string_view text) {
  auto f = splitFields(text);
  // "0.52 0.48 0.40 1/523 12345" gives the first three; the rest is ignored. One bad number
  // discards the whole record.
  if (f.size() < 3) return std::nullopt;
  LoadAvg load;
  double *into[] = {&load.one, &load.five, &load.fifteen};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), *into[i]);
    if (ec != std::errc() || end != f[i].data() + f[i].size()) return std::nullopt;
  }
  return load;
}

bool isWholeDisk(std::string_view name) {
  // The closing digits belong to every alternative: sda1 and nvme0n1p2 match and are dropped,
  // while sda, nvme0n1, md0 and dm-0 do not match and count as whole disks.
  static const RE2 kIgnored(R"(^(z?ram|loop|fd|(h|s|v|xv)d[a-z]+|nvme\d+n\d+p|mmcblk\d+p)\d+$)");
  return !name.empty() && !fullMatch(name, kIgnored);
}

namespace {

// Mount table fields write a space, tab, line feed and backslash as \040, \011, \012, \134.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte. "\040" gives 0 * 64 + 4 * 8 + 0
    // = 32, a space; a backslash without three such digits is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The slash check keeps "/devices" from counting as under "/dev".
bool under(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

std::vector<MountEntry> parseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 3) return;
    // Unescaped only after the split, or a mount point with a space in it would fall into two
    // fields.
    out.push_back({unescapeMountField(f[0]), unescapeMountField(f[1]), std::string(f[2])});
  });
  return out;
}

std::vector<MountEntry> realFilesystems(std::vector<MountEntry> mounts) {
  // Their device is often no path, such as "tank/data" or "host:/export", so they are let through
  // by type.
  static const std::set<std::string_view> kPools = {"zfs", "nfs", "nfs4", "cifs", "smb3", "ceph", "glusterfs"};
  static const std::set<std::string_view> kPseudo = {"autofs", "squashfs", "iso9660", "overlay",
                                                     "tmpfs",  "devtmpfs", "proc",    "sysfs",
                                                     "cgroup", "cgroup2",  "nsfs",    "fuse.snapfuse"};
  std::vector<MountEntry> out;
  std::set<std::string> devices;
  for (auto &m : mounts) {
    // Tested before the device, because squashfs and iso9660 can sit on a real /dev path.
    if (kPseudo.contains(m.fsType)) continue;
    if (!m.device.starts_with("/") && !kPools.contains(m.fsType)) continue;
    if (under(m.mountPoint, "/proc") || under(m.mountPoint, "/sys") || under(m.mountPoint, "/dev") ||
        under(m.mountPoint, "/run/credentials") || under(m.mountPoint, "/var/lib/docker") ||
        under(m.mountPoint, "/snap"))
      continue;
    // Comes last, so that a mount dropped for its path does not use up its device: a disk seen
    // first under /var/lib/docker and then at /data is still listed at /data.
    if (!devices.insert(m.device).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

SelfStat parseSelfStat(std::string_view stat, std::string_view statm, std::uint64_t bootTime, long ticksPerSecond,
                       long pageSize) {
  SelfStat s;
  // The command name is in parentheses and may hold anything: count from the last ')'.
  auto close = stat.rfind(')');
  if (close != std::string_view::npos && ticksPerSecond > 0) {
    auto f = splitFields(stat.substr(close + 1));
    // f[0] is the state (field 3): utime is field 14, stime 15, starttime 22, vsize 23.
    if (f.size() > 20) {
      s.cpuSeconds = static_cast<double>(procNumber(f[11]) + procNumber(f[12])) / ticksPerSecond;
      s.startTime = static_cast<double>(bootTime) + static_cast<double>(procNumber(f[19])) / ticksPerSecond;
      s.virtualBytes = procNumber(f[20]);
    }
  }
  auto m = splitFields(statm);
  // The second field counts resident pages: 1000 pages of 4096 bytes are 4096000.
  if (m.size() > 1) s.residentBytes = procNumber(m[1]) * static_cast<std::uint64_t>(pageSize);
  return s;
}

std::optional<std::string_view> ProcReader::read(const char *path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  // Doubling needs a size above 0 to start from.
  if (buffer_.size() < 4096) buffer_.resize(4096);
  std::size_t used = 0;
  for (;;) {
    // Room is made before reading, since a read of 0 bytes would look like the end of the file.
    // Files in /proc usually state a size of 0, so only reading to the end shows their length.
    if (used == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    ssize_t n = ::read(fd.fd, buffer_.data() + used, buffer_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer_.data(), used);
}

std::optional<FsStats> readFsStats(const std::string &path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_blocks and f_bfree count fragments; f_bsize is only the preferred I/O size.
  std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  FsStats fs;
  fs.size = st.f_blocks * unit;
  fs.free = st.f_bfree * unit;
  fs.avail = st.f_bavail * unit;
  // File systems without a fixed number of inodes, such as btrfs, report 0 here.
  fs.files = st.f_files;
  fs.filesFree = st.f_ffree;
  fs.readOnly = (st.f_flag & ST_RDONLY) != 0;
  return fs;
}

// A folder that cannot be opened counts as 0 processes.
int countProcesses(const std::string &proc) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(proc.c_str()), ::closedir);
  if (!dir) return 0;
  int count = 0;
  while (dirent *e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type out, so it is looked up. A link does not count as a folder,
    // nor does an entry that has vanished meanwhile.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    count += isDir;
  }
  return count;
}

}  // namespace vt
