// Stop requests of an unattended job: the partner's end, the file "stop" in
// the output folder, and the signals SIGTERM, SIGINT and SIGHUP. A job that is
// told to stop by any of them ends with its "stopped" result instead of being
// killed half-way or finishing a long analysis nobody waits for.
//
// The signal handlers only set a flag (nothing else is safe there); the flag,
// the stop file and the partner are looked at by JobStopRequested, which the
// job calls between the steps of its analysis and the solvers call through
// the calculation stop check between their batches, from any thread.
#pragma once

#include <string>

class TRunControl;

// Installs the handlers of SIGTERM, SIGINT and SIGHUP and ignores SIGXFSZ
// (once; later calls do nothing). Each handles its first signal only: a second one of the same kind
// ends the program as it would without the handler.
void InstallJobStopSignals();
// A stop signal has arrived since InstallJobStopSignals.
bool JobStopSignalled();
// Watch this job's stop file and partner (ParentPid 0: no partner) from now on.
void ArmJobStop(const std::string& outDir, int parentPid);
// Ends the watch.
void DisarmJobStop();
// The job's run stops when JobStopRequested says so.
void WatchJobStop(TRunControl& run);
// A stop signal, the stop file or the partner's end. Without Now, the file and
// the partner are looked at no more often than every 100 ms (the answer in
// between is the last one), so solvers may ask at every batch.
bool JobStopRequested(bool now = false);
// The watched partner has been seen gone.
bool JobPartnerSeenGone();
