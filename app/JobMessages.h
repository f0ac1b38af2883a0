// The messages of a batch job's analyses, collected instead of shown: a job
// has nobody to answer a box, so the first message becomes the job's message.
// The job runner needs only this; the boxes themselves are the windows'
// (app/KelvoMessages.h), which hand a message here first.
#pragma once

#include <string>

void SetMessageCollection(bool on);
bool MessageCollectionOn();
std::string CollectedMessage();
void ClearCollectedMessage();
// While messages are collected: keeps the first one as its caption, ": " and
// its text with every line break turned into a blank, drops later ones, and
// says true. Otherwise it keeps nothing and says false.
bool CollectJobMessage(const std::string& caption, const std::string& text);
