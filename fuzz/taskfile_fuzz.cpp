// Fuzz target for the multi-plane task-file reader: any bytes as a task file
// must give a task or an error sentence, never a crash, a hang or a sanitizer
// report (the plane count is bounded, every value has its default).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "analyses/DiffractionTask.h"
#include "imaging/IniDocument.h"

namespace {
const char* const kTaskFile = "/nonexistent-skelvane-fuzz/tasks/task.mpd";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIniDocument ini;
  ini.LoadFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  TDiffractionTaskData task;
  try {
    ReadDiffractionTask(task, ini, kTaskFile);
  } catch (const std::exception&) {
    return 0;
  }
  if (task.Planes.size() > 1000) __builtin_trap();
  return 0;
}
