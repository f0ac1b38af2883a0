// An INI text document that keeps what it does not understand.
//
// Sections and keys are found without regard to letter case; the order of
// sections, keys, comments and blank lines is kept; unknown sections and keys
// survive a rewrite unchanged. Values are trimmed when read. A written value
// never carries a raw CR or LF (each becomes a blank), so no value can split a
// line of the file. Numbers are written with '.' and read with ',' or '.'.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TIniDocument {
 public:
  // Reads a file; false with a sentence in `error` when it cannot be read.
  bool LoadFromFile(const std::string& fileName, std::string& error);
  void LoadFromString(std::string_view text);
  // The whole document; lines end with `lineEnd`.
  std::string ToString(std::string_view lineEnd = "\r\n") const;
  // Writes the document through WriteFileSafely (a fresh temporary file
  // moved over fileName in one step); false with a sentence in `error` on
  // failure (the old file stays).
  bool SaveToFile(const std::string& fileName, std::string& error, std::string_view lineEnd = "\r\n") const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def = "") const;
  long long ReadInt64(std::string_view section, std::string_view key, long long def) const;
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  double ReadFloat(std::string_view section, std::string_view key, double def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, long long value);
  // At most `digits` significant digits (15 for set files, 10 for result.ini).
  void WriteFloat(std::string_view section, std::string_view key, double value, int digits = 15);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;
  std::vector<std::pair<std::string, std::string>> SectionValues(std::string_view section) const;
  // What the readers never see: a section header that repeats an earlier one
  // (Key empty; its lines are not read), or a key that repeats an earlier one
  // of the same section (only the first is read). Names as the file spells
  // them, in file order.
  struct TRepeat {
    std::string Section;
    std::string Key;
  };
  std::vector<TRepeat> Repeats() const;
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);
  void Clear() { sections_.clear(); }

 private:
  struct TLine {
    bool isEntry = false;
    std::string key;    // entries
    std::string value;  // entries (trimmed)
    std::string raw;    // the line as read; entries are rewritten only when changed
    bool changed = false;
  };
  struct TSection {
    std::string name;  // empty for the lines before the first section header
    bool headerless = false;
    std::vector<TLine> lines;
  };
  TSection* FindSection(std::string_view name);
  const TSection* FindSection(std::string_view name) const;
  TSection& SectionForWrite(std::string_view name);
  std::vector<TSection> sections_;
};
