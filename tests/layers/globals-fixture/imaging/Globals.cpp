// A fixture for scripts/architecture-figures: the comments say which lines it must count.
// Not compiled. Expected: 12 namespace-scope mutable variables.
#include <atomic>
#include <functional>

int g1 = 0;                                              // counted: '= 0' is no pure function here
std::function<void(int)> g2;                             // counted: a function type inside template arguments
static std::function<double(double, int)> g3 = nullptr;  // counted
std::atomic<int> g4{0};                                  // counted
int* g5 = nullptr;                                       // counted: the pointer itself is mutable
namespace {
double g6 = 0.0, g7;  // counted twice
}
extern "C" {
int g8 = 0;  // counted
}
std::vector<int> g9(kSize);                  // counted: a named constant is no parameter type
static TRegistry g10(kDefaultSize, "name");  // counted
decltype(g1) g11 = 0;                        // counted: decltype is a type, not a parameter list
alignas(64) static int g12;                  // counted, under its own name

const int c1 = 0;                            // not counted: const
constexpr double c2 = 1.0;                   // not counted
int* const c3 = nullptr;                     // not counted: a const pointer
extern int e1;                               // not counted: a declaration
void f(int a);                               // not counted: a function
int h(int) = delete;                         // not counted: a deleted function
TFoo MakeFoo(TBar);                          // not counted: an unnamed parameter of a class type
std::string Name(const TFoo& f, int n = 3);  // not counted
struct S {
  virtual void v() = 0;  // not counted: a pure function
  virtual ~S() = default;
};
void body() {
  static int local = 0;  // not counted: function-local
  (void)local;
}
