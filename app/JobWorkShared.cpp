/*
 * Returns the wisdom file's path in the configuration folder, after offering three older places to
 * the migration unless the caller is about to write.
 */
#include "app/JobWorkShared.h"

#include "imaging/ConfigPaths.h"

std::string FftWisdomFile(bool forWriting) {
  std::string target = ProgramConfigDirectory() + "RoddierFFTW.wisdom";
  if (!forWriting)
    MigrateLegacyFile(target,
                      {ProgramDirectory() + "RoddierFFTW.wisdom", LegacyUserConfigDirectory() + "RoddierFFTW.wisdom",
                       SiblingConfigDirectory("Brackwen") + "RoddierFFTW.wisdom"});
  return target;
}
