// The About box: the program's name and logo, its version, a link to the
// maker's web page and the compute backend the calculations use. Created once
// at start, shown modally from the Help menu; closing only hides it.
#pragma once

#include <QDialog>
#include <QImage>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

// The maker's web address behind the link (default kDefaultMakerAddress); the
// link shows its host part.
constexpr const char* kDefaultMakerAddress = "https://skelvane.example/";
std::string MakerWebAddress();
// An empty address restores the default. Applies to the next showing.
void SetMakerWebAddress(const std::string& address);
// The host part of an address ("skelvane.example"); the address itself when it
// has no host.
std::string MakerLinkText(const std::string& address);

// "Compute backend: " + ComputeModeText(), + " - FP64 not available on the GPU"
// when a usable GPU lacks the requested FP64; at most 255 characters. Runs the
// backend discovery when it has not happened yet.
std::string AboutBackendLine();
// "Program version: " + GetVersionString().
std::string AboutVersionLine();

// The program's logo, drawn in code: 387 x 294 pixels with a transparent
// background.
QImage SkelvaneLogo();

// Test seam: with a hook set, the link hands its address to the hook instead of
// opening the web browser. An empty hook opens the browser again.
using TOpenAddressHook = std::function<void(const std::string& address)>;
void SetOpenAddressHookForTesting(TOpenAddressHook hook);

class TAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TAbout(QWidget* parent = nullptr);

  QPushButton* BitBtn1 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* LabelVersion = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* LabelBackend = nullptr;

  // Fixes the version line (at creation).
  void FormCreate();
  // Refreshes the backend line and the link (on every showing).
  void FormShow();
  // Opens the maker's web page; the outcome is ignored.
  void Label4Click();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FitSize();
};
