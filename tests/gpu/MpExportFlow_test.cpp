// The multi-plane export flow both solver libraries share, on a host-only backend whose
// device steps can be made to fail: every refusal names its own export, a failing step
// gives its own text, the calling order and the state flags survive failures, and a
// failed build leaves nothing behind.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/core/MpExportFlow.h"

namespace {

struct FakePlane : MpPlaneRecord {
  bool has_defocus = false;
};

struct FakeContext {
  int n = 0;
  int point_count = 0;
  int plane_count = 0;
  double wavelength = 0;
  int mode_count = 0;
  // -1 matches no plane index, so no adjoint can pair with a plane before a forward pass has run.
  int last_plane = -1;
  bool wavefront_set = false;
  bool built = false;
  std::vector<FakePlane> planes;
  MpMessage message;
};

// What the next device step does.
enum class Fault { None, Text, NoText, Allocation };

// The device side of the flow, without a device. Its steps do no arithmetic: they only fail on
// request or record the little state that the flow's checks depend on. The switches and the
// release counter are static, so they outlive a test and must be reset before the next one.
struct FakeOps {
  using Context = FakeContext;
  // The text reported when a step throws an exception whose own message is empty.
  static constexpr const char* kUnknown = "multi-plane fake error";
  static constexpr bool kLimitSquare = true;
  static constexpr MpPlaneCheckOrder kPlaneCheckOrder = MpPlaneCheckOrder::DefocusFirst;

  static inline Fault fault = Fault::None;
  static inline int releases = 0;
  static inline bool singular = false;

  // Steps call this before they change the context, so an injected failure leaves the context as
  // it was. The fault stays active until a test resets it, and so hits each following step too.
  static void Step(const char* text) {
    switch (fault) {
      case Fault::None: return;
      case Fault::Text: throw std::runtime_error(text);
      case Fault::NoText: throw std::runtime_error("");
      case Fault::Allocation: throw std::bad_alloc();
    }
  }

  // Only n = 3 is refused by the backend, which lets a test tell this refusal from the flow's own
  // argument check.
  static const char* CreateRefusal(int n, int, const int*) { return n == 3 ? "mp_create: fake refusal" : nullptr; }
  static void Prepare(FakeContext& c) { c.planes.assign(size_t(c.plane_count), FakePlane{}); }
  static void Build(FakeContext& c, const int*, const double*) {
    Step("Build: device lost");
    c.built = true;
  }
  // Counts calls only; the tests compare the count with the contexts that were torn down.
  static void Release(FakeContext&) { ++releases; }
  static int Precision(const FakeContext& c) { return c.built ? 0 : -1; }
  static bool HasDefocus(const FakePlane& p) { return p.has_defocus; }
  static bool StorePlane(FakeContext& c, int plane, int, int, int, const MpPlaneGeometry&, const double* defocus) {
    Step("Upload defocus: device lost");
    // Returns before the record is touched, so a plane refused for a singular map does not become
    // set.
    if (singular) return false;
    FakePlane& p = c.planes[size_t(plane)];
    // Once true it stays true: a later call with a null defocus keeps the one stored before.
    p.has_defocus = p.has_defocus || defocus;
    p.set = true;
    return true;
  }
  static bool PlaneReady(const FakePlane& p) { return p.set; }
  static void UploadOpd(FakeContext&, const double*) { Step("Upload wavefront: device lost"); }
  static void UploadModes(FakeContext& c, int count, const double*) {
    Step("Upload modes: device lost");
    c.mode_count = count;
  }
  static void ApplyCoefficients(FakeContext&, const double*, double) { Step("Apply coefficients: device lost"); }
  static void Forward(FakeContext&, int, double*) { Step("Forward pass: device lost"); }
  static void Adjoint(FakeContext&, int, const double*, double*, double, double*) { Step("Adjoint pass: device lost"); }
  static void Project(FakeContext&, double*) { Step("Project: device lost"); }
};

using Flow = MpExports<FakeOps>;

// A null context reads the calling thread's message slot instead of a context's own.
std::string Message(FakeContext* c) {
  char buf[WFSOLVE_LAST_ERROR_BUFFER] = {};
  Flow::LastError(c, buf, sizeof buf);
  return buf;
}

class MpExportFlow : public testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come before Create, because Create runs the Build step and would fail on a
    // fault left by an earlier test.
    FakeOps::fault = Fault::None;
    FakeOps::releases = 0;
    FakeOps::singular = false;
    geometry.fft_step = 1;
    geometry.pitch_x = geometry.pitch_y = 1;
    c = Flow::Create(4, 2, grid, amplitude, 550, 2);
    ASSERT_NE(c, nullptr) << Message(nullptr);
  }
  // Runs even when SetUp failed to create a context; Destroy accepts null.
  void TearDown() override { Flow::Destroy(c); }

  // Two planes set, a wavefront and two modes: every export can run.
  void MakeReady() {
    for (int p = 0; p < 2; ++p) ASSERT_EQ(Flow::SetPlane(c, p, 2, 2, 1, &geometry, values.data()), 1) << Message(c);
    ASSERT_EQ(Flow::SetOpd(c, values.data()), 1);
    ASSERT_EQ(Flow::SetModes(c, 2, values.data()), 1);
  }

  const int grid[2] = {0, 5};
  const double amplitude[2] = {1, 1};
  MpPlaneGeometry geometry{};
  // One buffer serves as defocus, wavefront, modes, coefficients and output alike, since the fake
  // steps never read or write its elements.
  std::vector<double> values = std::vector<double>(64, 1.0);
  double axis[2] = {};
  FakeContext* c = nullptr;
};

TEST_F(MpExportFlow, EveryRefusalNamesItsOwnExport) {
  MakeReady();
  // Plane 1 becomes the one propagated last, so the adjoint calls on plane 0 in the table are
  // refused for their order and not for a bad index.
  ASSERT_EQ(Flow::Forward(c, 1, values.data()), 1);
  double* v = values.data();
  const double* cv = values.data();
  struct Case {
    const char* what;
    int result;
    std::string got;  // the context's message right after the call (elements run in order)
    const char* message;
  } cases[] = {
      {"plane 2", Flow::SetPlane(c, 2, 2, 2, 1, &geometry, cv), Message(c), "mp_set_plane: invalid arguments"},
      {"null OPD", Flow::SetOpd(c, nullptr), Message(c), "mp_set_opd: invalid arguments"},
      {"4097 modes", Flow::SetModes(c, kMpMaxModes + 1, cv), Message(c), "mp_set_modes: invalid arguments"},
      {"null coefficients", Flow::SetCoefficients(c, nullptr, 1.0), Message(c),
       "mp_set_coefficients: invalid arguments or no modes"},
      {"forward plane 2", Flow::Forward(c, 2, v), Message(c), "mp_forward: invalid arguments"},
      {"adjoint null gradient", Flow::Adjoint(c, 1, cv, nullptr, axis), Message(c), "mp_adjoint: invalid arguments"},
      {"adjoint of plane 0", Flow::Adjoint(c, 0, cv, v, axis), Message(c),
       "mp_adjoint: the plane was not propagated last"},
      {"accumulate null axis", Flow::AdjointAccumulate(c, 1, cv, 1.0, nullptr), Message(c),
       "mp_adjoint_acc: invalid arguments or no modes"},
      {"accumulate of plane 0", Flow::AdjointAccumulate(c, 0, cv, 1.0, axis), Message(c),
       "mp_adjoint_acc: the plane was not propagated last"},
      {"project null output", Flow::Project(c, nullptr), Message(c), "mp_project: invalid arguments or no modes"},
  };
  // The calls have all been made by now, and each row carries the result and message copied at its
  // own turn.
  for (const Case& k : cases) {
    EXPECT_EQ(k.result, 0) << k.what;
    EXPECT_EQ(k.got, k.message) << k.what;
  }
  // The refusals changed nothing: the propagated plane still pairs with both adjoints.
  EXPECT_EQ(Flow::Adjoint(c, 1, cv, v, axis), 1);
  // The first adjoint does not use up the propagated plane, so the accumulating one can follow
  // without another forward pass.
  EXPECT_EQ(Flow::AdjointAccumulate(c, 1, cv, 0.5, axis), 1);
  EXPECT_EQ(Message(c), "");
}

TEST_F(MpExportFlow, RefusalsBeforeTheStateTheyNeed) {
  const double* cv = values.data();
  // The plane has no stored defocus yet, so null cannot mean "keep the old one" and is refused.
  EXPECT_EQ(Flow::SetPlane(c, 0, 2, 2, 1, &geometry, nullptr), 0);
  EXPECT_EQ(Message(c), "mp_set_plane: defocus missing");
  EXPECT_EQ(Flow::Forward(c, 0, values.data()), 0);
  EXPECT_EQ(Message(c), "mp_forward: plane or wavefront not set");
  // The arguments are valid here; the refusal comes from the mode count still being zero. The same
  // holds for the next two exports.
  EXPECT_EQ(Flow::SetCoefficients(c, cv, 1.0), 0);
  EXPECT_EQ(Message(c), "mp_set_coefficients: invalid arguments or no modes");
  EXPECT_EQ(Flow::AdjointAccumulate(c, 0, cv, 1.0, axis), 0);
  EXPECT_EQ(Message(c), "mp_adjoint_acc: invalid arguments or no modes");
  EXPECT_EQ(Flow::Project(c, values.data()), 0);
  EXPECT_EQ(Message(c), "mp_project: invalid arguments or no modes");
  // A plane whose map is singular is refused and stays unset; a defocus uploaded once
  // need not be given again.
  FakeOps::singular = true;
  EXPECT_EQ(Flow::SetPlane(c, 0, 2, 2, 1, &geometry, cv), 0);
  EXPECT_EQ(Message(c), "mp_set_plane: singular detector map");
  FakeOps::singular = false;
  // With the wavefront in place, the refusal that follows can only come from plane 0, which the
  // singular map left unset.
  ASSERT_EQ(Flow::SetOpd(c, cv), 1);
  EXPECT_EQ(Flow::Forward(c, 0, values.data()), 0);
  EXPECT_EQ(Message(c), "mp_forward: plane or wavefront not set");
  // Gives plane 1 its defocus, which is what allows the null in the next call.
  ASSERT_EQ(Flow::SetPlane(c, 1, 2, 2, 1, &geometry, cv), 1);
  EXPECT_EQ(Flow::SetPlane(c, 1, 2, 2, 1, &geometry, nullptr), 1);
  // Null handles: the thread's slot carries the export's name.
  EXPECT_EQ(Flow::SetOpd(nullptr, cv), 0);
  EXPECT_EQ(Message(nullptr), "mp_set_opd: invalid arguments");
  // A null handle has no precision to report and yields -1, while 0 comes from the backend once
  // its build has finished.
  EXPECT_EQ(Flow::Precision(nullptr), -1);
  EXPECT_EQ(Flow::Precision(c), 0);
}

TEST_F(MpExportFlow, FailingStepsGiveTheirOwnTexts) {
  MakeReady();
  // This successful pass gives the flow a plane to remember, which the failing forward pass in the
  // table must then make it forget.
  ASSERT_EQ(Flow::Forward(c, 0, values.data()), 1);
  double* v = values.data();
  const double* cv = values.data();
  FakeOps::fault = Fault::Text;
  struct Case {
    const char* what;
    int result;
    std::string got;
    const char* message;
  } cases[] = {
      {"set plane", Flow::SetPlane(c, 1, 2, 2, 1, &geometry, cv), Message(c), "Upload defocus: device lost"},
      {"set OPD", Flow::SetOpd(c, cv), Message(c), "Upload wavefront: device lost"},
      {"set modes", Flow::SetModes(c, 2, cv), Message(c), "Upload modes: device lost"},
      {"coefficients", Flow::SetCoefficients(c, cv, 1.0), Message(c), "Apply coefficients: device lost"},
      {"project", Flow::Project(c, v), Message(c), "Project: device lost"},
      {"forward", Flow::Forward(c, 0, v), Message(c), "Forward pass: device lost"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.result, 0) << k.what;
    EXPECT_EQ(k.got, k.message) << k.what;
  }
  // The failed forward pass forgets the plane propagated before it.
  FakeOps::fault = Fault::None;
  EXPECT_EQ(Flow::Adjoint(c, 0, cv, v, axis), 0);
  EXPECT_EQ(Message(c), "mp_adjoint: the plane was not propagated last");
  // Propagates again, because without a remembered plane the adjoint calls would be refused before
  // they reach the failing step.
  ASSERT_EQ(Flow::Forward(c, 0, v), 1);
  FakeOps::fault = Fault::Text;
  EXPECT_EQ(Flow::AdjointAccumulate(c, 0, cv, 1.0, axis), 0);
  EXPECT_EQ(Message(c), "Adjoint pass: device lost");
  // The failed adjoint above did not forget the plane: the next call still reaches the step and
  // reports the backend's fallback text, not a refusal over the order.
  FakeOps::fault = Fault::NoText;
  EXPECT_EQ(Flow::Adjoint(c, 0, cv, v, axis), 0);
  EXPECT_EQ(Message(c), "multi-plane fake error");
  // An allocation failure gets a fixed text of its own instead of the exception's message.
  FakeOps::fault = Fault::Allocation;
  EXPECT_EQ(Flow::Project(c, v), 0);
  EXPECT_EQ(Message(c), "host allocation failed");
  // A success clears the context's message and keeps the thread's.
  FakeOps::fault = Fault::None;
  EXPECT_EQ(Flow::Project(c, v), 1);
  EXPECT_EQ(Message(c), "");
  // Failures on a context are copied to the thread's slot as well, and a later success on that
  // context does not erase them there.
  EXPECT_EQ(Message(nullptr), "host allocation failed");
}

// Runs without the fixture, so it resets the static switches itself and checks Create from a known
// release count of zero.
TEST(MpExportFlowCreate, RefusalsAndAFailedBuild) {
  const int grid[2] = {0, 5};
  const double amplitude[2] = {1, 1};
  FakeOps::fault = Fault::None;
  FakeOps::releases = 0;
  // The fake backend would accept n = 1, so this refusal is the flow's own.
  EXPECT_EQ(Flow::Create(1, 2, grid, amplitude, 550, 1), nullptr);
  EXPECT_EQ(Message(nullptr), "mp_create: invalid arguments");
  EXPECT_EQ(Flow::Create(3, 2, grid, amplitude, 550, 1), nullptr);
  EXPECT_EQ(Message(nullptr), "mp_create: fake refusal");
  FakeOps::fault = Fault::Text;
  // The arguments pass both checks and the planes are prepared; then Build throws. The caller gets
  // null and has nothing to destroy, so the flow must do the release itself.
  EXPECT_EQ(Flow::Create(4, 2, grid, amplitude, 550, 1), nullptr);
  EXPECT_EQ(Message(nullptr), "Build: device lost");
  EXPECT_EQ(FakeOps::releases, 1);  // the half-built context was released
  FakeOps::fault = Fault::None;
  FakeContext* c = Flow::Create(4, 2, grid, amplitude, 550, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Message(nullptr), "");  // a creation clears the thread's slot
  EXPECT_EQ(c->planes.size(), 3u);
  EXPECT_EQ(c->n, 4);
  Flow::Destroy(c);
  Flow::Destroy(nullptr);
  // One release comes from the failed build and one from destroying the good context; the null
  // handle adds none.
  EXPECT_EQ(FakeOps::releases, 2);
}

}  // namespace
