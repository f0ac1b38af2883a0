// The output folder of a job, held by one job at a time.
//
// The folder is opened once, when the job begins, and locked: a second job
// given the same folder is refused at once instead of mixing its files with
// the first one's. Every output is then written through the handle (the
// process's own entry for it under /proc/self/fd), so the kernel resolves each
// name inside the folder that was opened: a link put in place of the folder,
// or of one of its parents, while the job runs redirects nothing.
//
// The lock is the kernel's lock on the open folder: it goes with the process,
// so a job that is killed leaves no lock file behind and blocks nobody.
#pragma once

#include <string>

enum class TJobFolderOpen {
  jfOpened,       // opened and locked
  jfBusy,         // another job holds the folder (exit code 2)
  jfNotWritable,  // missing and not creatable, or not writable (exit code 3)
};

// Creates the folder (with its parents) when missing, opens and locks it, and
// checks that a file can be created in it. The sentence names the folder as
// given. A folder already held by this process is released first.
TJobFolderOpen OpenJobOutputFolder(const std::string& shownDir, std::string& sentence);
// Room for the job's failure record: a small file written in the open folder
// (not only opened: an empty file needs no free block), held while the job
// runs and given back just before the last record is written, so that a disk
// the outputs fill still takes a result.ini and a status.ini saying why.
// False with the sentence when the folder has not even that much room.
bool ReserveJobResultRoom(std::string& sentence);
// Gives the room back (does nothing when none is held).
void ReleaseJobResultRoom();
bool JobResultRoomHeld();
// The bytes held for the failure record.
constexpr int kJobResultRoomBytes = 4096;
// Releases the lock, the room and the handle (also done at the end of the process).
void CloseJobOutputFolder();
bool JobOutputFolderOpen();
// The name every output of the job is written under: the handle's own folder
// name, ending with '/'; "" while no folder is open.
std::string JobOutputHandleDir();
// Text with the handle's folder name put back as the folder was given, for
// sentences the user reads.
std::string ShownJobOutputText(const std::string& text);
