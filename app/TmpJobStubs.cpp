/*
 * Two TMainForm methods do nothing here; the other two raise ResultSerial by one.
 */
#include "app/MainUnit.h"
void TMainForm::RefreshReliability() {}
void TMainForm::SetResultProvenance(const std::string& s, const std::string& b) { ProvenanceSource = s; ProvenanceBackend = b; ++ResultSerial; }
void TMainForm::UpdateJobOutputs() {}
void TMainForm::NoteResultChanged() { ++ResultSerial; }
