/*
 * Parses INI text into an ordered list of sections, each with its own list of lines, and joins
 * that list back into text. Loading replaces the list and saving renders it, while the read and
 * write calls in between work only on the list in memory. Lookups walk it from the front and stop
 * at the first match, so among repeated names the first one counts. An entry keeps its original
 * line beside the parsed key and value, and that line is written out again until the value
 * changes.
 */
#include "imaging/IniDocument.h"

#include <fstream>
#include <sstream>
#include <unordered_set>

#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"

namespace {
std::string CleanValue(std::string_view v) { return Trim(ReplaceLineBreaks(v, " ")); }
// Section and key names get the same treatment as values because ToString writes each of them into
// a single line as well.
std::string CleanName(std::string_view v) { return Trim(ReplaceLineBreaks(v, " ")); }
}  // namespace

// The sections are replaced only after the file has been opened and read, so a file that cannot be
// opened leaves the document as it was.
bool TIniDocument::LoadFromFile(const std::string& fileName, std::string& error) {
  error.clear();
  // A folder opens as a stream that reads as empty; it is no settings file.
  std::ifstream in(fileName, std::ios::binary);
  if (!in || !FileExists(fileName)) {
    error = "Cannot open the file " + fileName + ".";
    return false;
  }
  // An empty file sets the fail bit on ss and not on in, so it loads as a document without
  // sections.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "Cannot read the file " + fileName + ".";
    return false;
  }
  LoadFromString(ss.str());
  return true;
}

void TIniDocument::LoadFromString(std::string_view text) {
  sections_.clear();
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  std::size_t pos = 0;
  // The position may equal the text size: after "a=1" and a final line break the last pass sees an
  // empty rest and stops, so the final break adds no blank line.
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    bool last = end == std::string_view::npos;
    if (last && line.empty()) break;
    std::string t = Trim(line);
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string::npos) {
      TSection s;
      // For "[Flat]" the bracket is found at 5, so four characters from position 1 give "Flat".
      s.name = Trim(std::string_view(t).substr(1, t.find(']') - 1));
      sections_.push_back(std::move(s));
    } else {
      // Lines ahead of the first header need a section to live in; it has no name and ToString
      // writes no brackets for it.
      if (sections_.empty()) {
        TSection s;
        s.headerless = true;
        sections_.push_back(std::move(s));
      }
      TLine l;
      std::size_t eq = t.find('=');
      // The line is split at its first '=', so a value may contain more of them: "a=b=c" gives key
      // "a" and value "b=c". A line that begins with '=' has no key and is kept as plain text.
      if (!t.empty() && t.front() != ';' && t.front() != '#' && eq != std::string::npos && eq > 0) {
        l.isEntry = true;
        l.key = Trim(std::string_view(t).substr(0, eq));
        l.value = Trim(std::string_view(t).substr(eq + 1));
      }
      l.raw = std::string(line);
      sections_.back().lines.push_back(std::move(l));
    }
    if (last) break;
    pos = end + 1;
    // CR LF counts as one line end; without this step every such pair would add a blank line.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
}

std::string TIniDocument::ToString(std::string_view lineEnd) const {
  std::string out;
  for (const TSection& s : sections_) {
    if (!s.headerless) {
      out += '[';
      out += s.name;
      out += ']';
      out += lineEnd;
    }
    for (const TLine& l : s.lines) {
      // An entry made by WriteString has no raw text and must be built from key and value. An
      // unchanged one goes out as read, with its spacing around '='.
      if (l.isEntry && (l.changed || l.raw.empty())) {
        out += l.key;
        out += '=';
        out += l.value;
      } else {
        out += l.raw;
      }
      out += lineEnd;
    }
  }
  return out;
}

bool TIniDocument::SaveToFile(const std::string& fileName, std::string& error, std::string_view lineEnd) const {
  return WriteFileSafely(fileName, ToString(lineEnd), error);
}

TIniDocument::TSection* TIniDocument::FindSection(std::string_view name) {
  for (TSection& s : sections_)
    if (!s.headerless && SameText(s.name, name)) return &s;
  return nullptr;
}

const TIniDocument::TSection* TIniDocument::FindSection(std::string_view name) const {
  for (const TSection& s : sections_)
    if (!s.headerless && SameText(s.name, name)) return &s;
  return nullptr;
}

// The returned reference points into sections_, so it is valid only until a section is added or
// erased.
TIniDocument::TSection& TIniDocument::SectionForWrite(std::string_view name) {
  if (TSection* s = FindSection(name)) return *s;
  // A new section is set off from the one before by a blank line.
  if (!sections_.empty()) {
    TSection& prev = sections_.back();
    // The blank line is added only if the previous section does not already end in one, so
    // repeated writes do not pile up blank lines.
    bool endsBlank = !prev.lines.empty() && !prev.lines.back().isEntry && Trim(prev.lines.back().raw).empty();
    if (!endsBlank) {
      TLine blank;
      prev.lines.push_back(blank);
    }
  }
  TSection s;
  s.name = CleanName(name);
  sections_.push_back(std::move(s));
  return sections_.back();
}

bool TIniDocument::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TIniDocument::ValueExists(std::string_view section, std::string_view key) const {
  const TSection* s = FindSection(section);
  if (!s) return false;
  for (const TLine& l : s->lines)
    if (l.isEntry && SameText(l.key, key)) return true;
  return false;
}

std::string TIniDocument::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const TSection* s = FindSection(section);
  if (s)
    for (const TLine& l : s->lines)
      if (l.isEntry && SameText(l.key, key)) return l.value;
  return std::string(def);
}

long long TIniDocument::ReadInt64(std::string_view section, std::string_view key, long long def) const {
  long long v = 0;
  // A missing key reaches the parser as an empty string, by the same path as text that is no
  // number.
  return TryParseInt(ReadString(section, key), v) ? v : def;
}

int TIniDocument::ReadInteger(std::string_view section, std::string_view key, int def) const {
  return ParseIntDef(ReadString(section, key), def);
}

double TIniDocument::ReadFloat(std::string_view section, std::string_view key, double def) const {
  return ParseFloatDef(ReadString(section, key), def);
}

bool TIniDocument::ReadBool(std::string_view section, std::string_view key, bool def) const {
  std::string v = LowerCase(ReadString(section, key));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  // Any other word, and a missing key, falls through to the default.
  return def;
}

void TIniDocument::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  TSection& s = SectionForWrite(section);
  std::string v = CleanValue(value);
  for (TLine& l : s.lines)
    if (l.isEntry && SameText(l.key, key)) {
      // The cleaned value is compared with the trimmed one, so writing 2 over "Gain = 2" leaves
      // that line and its spacing untouched.
      if (l.value != v) {
        l.value = v;
        l.changed = true;
      }
      return;
    }
  TLine l;
  l.isEntry = true;
  l.changed = true;
  l.key = CleanName(key);
  l.value = v;
  // After the section's last entry, before its trailing comments and blank lines.
  std::size_t at = s.lines.size();
  while (at > 0 && !s.lines[at - 1].isEntry) --at;
  // Without any entry in the section only trailing blank lines are skipped, so the new key goes
  // below the comments that stand under the header.
  if (at == 0) {
    at = s.lines.size();
    while (at > 0 && !s.lines[at - 1].isEntry && Trim(s.lines[at - 1].raw).empty()) --at;
  }
  s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
}

void TIniDocument::WriteInteger(std::string_view section, std::string_view key, long long value) {
  WriteString(section, key, std::to_string(value));
}

void TIniDocument::WriteFloat(std::string_view section, std::string_view key, double value, int digits) {
  WriteString(section, key, FloatToStrG(value, digits, '.'));
}

void TIniDocument::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> TIniDocument::Sections() const {
  std::vector<std::string> out;
  for (const TSection& s : sections_)
    if (!s.headerless) out.push_back(s.name);
  return out;
}

std::vector<std::string> TIniDocument::Keys(std::string_view section) const {
  std::vector<std::string> out;
  if (const TSection* s = FindSection(section))
    for (const TLine& l : s->lines)
      if (l.isEntry) out.push_back(l.key);
  return out;
}

std::vector<std::pair<std::string, std::string>> TIniDocument::SectionValues(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (const TSection* s = FindSection(section))
    for (const TLine& l : s->lines)
      if (l.isEntry) out.emplace_back(l.key, l.value);
  return out;
}

std::vector<TIniDocument::TRepeat> TIniDocument::Repeats() const {
  // By lower-case name, so that a document of many thousand lines costs one pass.
  std::vector<TRepeat> out;
  std::unordered_set<std::string> sections;
  for (const TSection& s : sections_) {
    if (s.headerless) continue;
    if (!sections.insert(LowerCase(s.name)).second) {
      out.push_back({s.name, std::string()});
      // Keys of a repeated section are not examined, since the section as a whole is already
      // listed.
      continue;
    }
    std::unordered_set<std::string> keys;
    for (const TLine& l : s.lines)
      if (l.isEntry && !keys.insert(LowerCase(l.key)).second) out.push_back({s.name, l.key});
  }
  return out;
}

// Removes every section of that name; if only the first went, a later repeat would become the one
// that FindSection returns.
void TIniDocument::EraseSection(std::string_view section) {
  for (auto it = sections_.begin(); it != sections_.end();) {
    if (!it->headerless && SameText(it->name, section))
      it = sections_.erase(it);
    else
      ++it;
  }
}

// Works on the first section of that name and removes all repeats of the key there, so that no
// hidden duplicate comes to light as the new value.
void TIniDocument::DeleteKey(std::string_view section, std::string_view key) {
  TSection* s = FindSection(section);
  if (!s) return;
  for (auto it = s->lines.begin(); it != s->lines.end();) {
    if (it->isEntry && SameText(it->key, key))
      it = s->lines.erase(it);
    else
      ++it;
  }
}
