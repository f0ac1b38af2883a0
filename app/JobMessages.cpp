/*
 * Keeps one process-wide switch and one message string behind a single mutex, so threads can
 * report, read and switch concurrently.
 */
#include "app/JobMessages.h"

#include <mutex>

#include "imaging/TextFormat.h"

namespace {

std::mutex gCollectLock;
bool gCollect = false;
std::string gCollected;

}  // namespace

void SetMessageCollection(bool on) {
  std::lock_guard<std::mutex> g(gCollectLock);
  gCollect = on;
}

bool MessageCollectionOn() {
  std::lock_guard<std::mutex> g(gCollectLock);
  return gCollect;
}

std::string CollectedMessage() {
  std::lock_guard<std::mutex> g(gCollectLock);
  return gCollected;
}

void ClearCollectedMessage() {
  std::lock_guard<std::mutex> g(gCollectLock);
  gCollected.clear();
}

bool CollectJobMessage(const std::string& caption, const std::string& text) {
  std::lock_guard<std::mutex> g(gCollectLock);
  if (!gCollect) return false;
  // Empty means none kept yet; the ": " stops even a blank message from looking so. Switching
  // collection off leaves the text until it is cleared.
  if (gCollected.empty()) gCollected = caption + ": " + ReplaceLineBreaks(text, " ");
  return true;
}
