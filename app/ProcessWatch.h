// Whether the job partner still runs.
//
// The partner is held by a process file descriptor (pidfd) opened at the first
// question and kept for the whole run: it refers to that very process, so a
// process id that the system hands to a new process after the partner has ended
// does not count as the partner. A process that has ended but has not been
// reaped by its parent yet (a zombie) counts as gone.
#pragma once

// Whether a process with this id runs now (no caching; a zombie is not running).
bool IsProcessAlive(int pid);
// Whether the partner with this id still runs; the first question for an id
// opens and keeps a handle on that process.
bool IsPartnerProcessAlive(int pid);
// Closes the kept handle (end of the run).
void ReleasePartnerWatch();
