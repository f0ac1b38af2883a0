/*
 * Turns a job's command line into a contract record and writes the two text files with which the
 * job answers. ParseContractArgs fills the record; the result and status writers build their text
 * first, create the folder when needed and hand the text to WriteFileSafely. A failed result is
 * reported to the caller, while a failed status is swallowed so that progress messages cannot stop
 * the work. The state shared between calls is the fixed time text, guarded by a mutex.
 */
#include "app/KelvoContract.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "app/ProcessWatch.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace fs = std::filesystem;

namespace {

std::mutex gTimeLock;
std::string gFixedTime;

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The text after "<option>=" when the argument is that option, exact letter case.
bool OptionValue(const std::string& arg, const std::string& option, std::string& rest) {
  // The "=" belongs to the match, so a bare "--out" is not taken as the option. Later "=" signs
  // stay in the value: "--job=a=b" gives "a=b".
  std::string head = option + "=";
  if (!StartsWith(arg, head)) return false;
  rest = arg.substr(head.size());
  return true;
}

// A decimal 32-bit integer with an optional sign and nothing else; 0 otherwise.
int PidValue(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts a leading minus but no plus, so one plus is stepped over here.
  if (b != e && *b == '+') ++b;
  if (b == e || *b == '+') return 0;
  long long v = 0;
  auto r = std::from_chars(b, e, v, 10);
  // The pointer must have reached the end, which refuses "12x" instead of reading it as 12.
  if (r.ec != std::errc() || r.ptr != e) return 0;
  // Checked before the cast, so 4294967297 gives 0 and not a wrapped 1.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

void CreateFolder(const std::string& dir) {
  std::error_code ec;
  if (DirectoryExists(dir)) return;
  fs::create_directories(dir, ec);
  // The folder's existence decides, not the error code: if another process created it in the
  // meantime, that counts as success.
  if (!DirectoryExists(dir)) throw std::runtime_error("cannot create the folder " + dir);
}

void FinaliseContract() { ReleasePartnerWatch(); }

}  // namespace

std::string ExpandFileName(const std::string& name) {
  std::error_code ec;
  // An empty name expands to the current folder itself.
  fs::path p = name.empty() ? fs::current_path(ec) : fs::absolute(fs::path(name), ec);
  if (ec) return name;
  // Normalised by text alone, without asking the disk: "/a/x/../b" becomes "/a/b" even when x is a
  // symbolic link.
  std::string s = p.lexically_normal().string();
  // "dir/" and "dir/." name the folder itself; keep the folder's own spelling.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

TKelvoContract ParseContractArgs(const std::vector<std::string>& args) {
  TKelvoContract c;
  for (const std::string& arg : args) {
    std::string rest;
    if (OptionValue(arg, "--job", rest)) {
      c.JobFile = ExpandFileName(rest);
    } else if (OptionValue(arg, "--out", rest)) {
      // An empty folder would mean the current one or none: neither is what
      // the partner asked for, so the job refuses it instead of guessing.
      c.OutEmpty = rest.empty();
      // Both fields are set at each "--out=", so a later one with a folder also clears the mark of
      // an earlier empty one. "--out=/tmp/job" and "--out=/tmp/job/" both give "/tmp/job/".
      c.OutDir = rest.empty() ? std::string() : IncludeTrailingPathDelimiter(ExpandFileName(rest));
    } else if (arg == "--batch") {
      c.Batch = true;
    } else if (arg == "--setup") {
      c.Setup = true;
    } else if (OptionValue(arg, "--parent-pid", rest)) {
      c.ParentPid = PidValue(rest);
    }
  }
  // An empty "--out=" still makes the contract active, so that the program sees a job it can
  // refuse. "--batch" or "--setup" alone does not.
  c.Active = !c.JobFile.empty() || !c.OutDir.empty() || c.OutEmpty;
  // Settled after the loop, so batch wins whatever the order of the two options.
  if (c.Batch) c.Setup = false;
  return c;
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  // The kernel ends each argument with a zero byte, so blanks and quotes inside an argument need
  // no decoding.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  bool first = true;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    // A last piece without its zero byte still counts. Empty arguments are kept: "prog", "a" and
    // "" yield "a" and "".
    if (end == std::string::npos) end = all.size();
    if (!first) args.push_back(all.substr(pos, end - pos));
    first = false;
    pos = end + 1;
  }
  return args;
}

TKelvoContract ContractFromCommandLine() { return ParseContractArgs(CommandLineArguments()); }

std::string SetFileFromArgs(const std::vector<std::string>& args) {
  std::string found;
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] == '-') continue;
    if (SameText(ExtractFileExt(arg), ".roddierset")) found = arg;
  }
  return found;
}

TKelvoContractResult InitContractResult(const std::string& module, const std::string& version) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TKelvoContractResult r;
  r.Module = module;
  r.Version = version;
  r.Status = "failed";
  // NaN marks a number nobody has filled in; ContractFloatText later writes it as an empty value,
  // which a 0 would not be.
  r.WavelengthNm = r.DiameterMm = r.RmsNm = r.PvNm = r.Strehl = r.RmsUncNm = nan;
  r.Surface = false;
  return r;
}

std::string ContractValueText(const std::string& value) {
  std::string pairs;
  pairs.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Pairs are replaced before the single breaks; the other way round, no CR LF would be left to
    // find. "a\r\nb\nc" becomes "a | b c".
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      pairs += " | ";
      ++i;
    } else {
      pairs += value[i];
    }
  }
  return ReplaceLineBreaks(pairs, " ");
}

std::string ContractFloatText(double value) {
  if (!std::isfinite(value)) return std::string();
  return FloatToStrG(value, 10, '.');
}

std::string ContractTimeText() {
  {
    // The lock is held just for the look at the fixed text and is released before the clock is
    // read.
    std::lock_guard<std::mutex> g(gTimeLock);
    if (!gFixedTime.empty()) return gFixedTime;
  }
  return LocalDateTimeText();
}

void SetContractTimeForTesting(const std::string& timeText) {
  std::lock_guard<std::mutex> g(gTimeLock);
  gFixedTime = timeText;
}

std::string ContractResultText(const TKelvoContractResult& r) {
  TIniDocument ini;
  const char* s = "Result";
  ini.WriteInteger(s, "Contract", 1);
  ini.WriteString(s, "Module", ContractValueText(r.Module));
  ini.WriteString(s, "Version", ContractValueText(r.Version));
  ini.WriteString(s, "Status", ContractValueText(r.Status));
  ini.WriteString(s, "Reliability", ContractValueText(r.Reliability));
  ini.WriteString(s, "Warnings", ContractValueText(r.Warnings));
  ini.WriteString(s, "WavelengthNm", ContractFloatText(r.WavelengthNm));
  ini.WriteString(s, "DiameterMm", ContractFloatText(r.DiameterMm));
  ini.WriteInteger(s, "Surface", r.Surface ? 1 : 0);
  ini.WriteString(s, "RmsNm", ContractFloatText(r.RmsNm));
  ini.WriteString(s, "PvNm", ContractFloatText(r.PvNm));
  ini.WriteString(s, "Strehl", ContractFloatText(r.Strehl));
  ini.WriteString(s, "RmsUncNm", ContractFloatText(r.RmsUncNm));
  ini.WriteString(s, "Time", ContractTimeText());
  ini.WriteString(s, "Set", ContractValueText(r.SetFile));
  ini.WriteString("Files", "Wft", ContractValueText(r.Wft));
  ini.WriteString("Files", "Protocol", ContractValueText(r.Protocol));
  return ini.ToString();
}

bool WriteContractResult(const std::string& outDir, const TKelvoContractResult& result, std::string& errorText) {
  errorText.clear();
  // CreateFolder reports failure by throwing; the catch turns that into errorText and false, the
  // same form in which a failed write arrives.
  try {
    std::string dir = IncludeTrailingPathDelimiter(outDir);
    std::string target = dir + "result.ini";
    std::string temp = target + ".tmp";
    CreateFolder(dir);
    // A stale temporary file (or anything planted under its name) goes first.
    std::error_code ec;
    fs::remove(temp, ec);
    return WriteFileSafely(target, ContractResultText(result), errorText);
  } catch (const std::exception& e) {
    errorText = ErrorMessageOf(e);
    return false;
  }
}

bool WriteContractFailureResult(const std::string& outDir, const TKelvoContractResult& result,
                                std::size_t maxWarningBytes, std::string& errorText) {
  if (WriteContractResult(outDir, result, errorText)) return true;
  // Warnings already within the limit cannot be shortened, so a second try would write the same
  // record. errorText keeps the reason of the first.
  if (result.Warnings.size() <= maxWarningBytes) return false;
  TKelvoContractResult shorter = result;
  // The text is longer than the limit, so the byte at the cut exists. With a limit of 5 and
  // "abcd€", byte 5 lies inside the euro sign; the cut moves back to 4 and the value becomes "abcd
  // ...".
  std::size_t cut = maxWarningBytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(shorter.Warnings[cut]) & 0xC0) == 0x80) --cut;
  shorter.Warnings.resize(cut);
  shorter.Warnings += " ...";
  // A separate text for the second try, so that on failure the caller still gets the reason why
  // the full record was refused.
  std::string second;
  if (!WriteContractResult(outDir, shorter, second)) return false;
  errorText.clear();
  return true;
}

// Rewrites a file in place: truncated, then written. Only for a disk too full
// for the temporary copy a replacement in one step needs.
static bool RewriteInPlace(const std::string& file, const std::string& content) {
  // Without O_CREAT this works on an existing file alone, and O_NOFOLLOW refuses a symbolic link
  // in its place. Truncating first gives back the old blocks for the new text.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < content.size();) {
    // write may take fewer bytes than asked, so the loop goes on from the count reached. An
    // interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
    // running forever.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close stands first in the condition, so the descriptor is closed even after a failed write; an
  // error reported by close makes the whole rewrite fail.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

std::string ContractStatusText(const std::string& phase, int percent, const std::string& errorText) {
  std::string text;
  text += "[Status]\r\n";
  text += "Phase=" + ContractValueText(phase) + "\r\n";
  text += "Percent=" + std::to_string(percent) + "\r\n";
  text += "Error=" + ContractValueText(errorText) + "\r\n";
  text += "Time=" + ContractTimeText() + "\r\n";
  return text;
}

void WriteContractStatus(const std::string& outDir, const std::string& phase, int percent,
                         const std::string& errorText) {
  if (outDir.empty()) return;
  try {
    std::string dir = IncludeTrailingPathDelimiter(outDir);
    CreateFolder(dir);
    std::string ignored;
    // Replaced in one step, so the partner never reads half a file; a full
    // disk still gets the phase, written over the old one.
    const std::string text = ContractStatusText(phase, percent, errorText);
    if (!WriteFileSafely(dir + "status.ini", text, ignored)) RewriteInPlace(dir + "status.ini", text);
  } catch (...) {
  }
}

bool ContractStopRequested(const std::string& outDir) {
  if (outDir.empty()) return false;
  // The mere presence of the file is the request. Nothing is read or removed, so the answer stays
  // true while the file exists.
  return FileExists(IncludeTrailingPathDelimiter(outDir) + "stop");
}

TProgramUnit ContractUnit() { return {"contract", nullptr, FinaliseContract}; }
