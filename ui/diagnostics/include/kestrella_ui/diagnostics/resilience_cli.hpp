#pragma once
// The resilience suite from the command line ("--run-resilience-tests"):
// connects, runs every test, prints the progress and a results table on
// standard output, and ends the application with an exit status that says
// how it went, so scripts and CI can rely on it: 0 when every test passed,
// 1 when any failed, 2 when the daemon could not be reached.

#include <QCoroTask>
#include <QString>

#include <functional>

namespace kestrella_ui {

class KestrellaState;
class ResilienceTestRunner;

inline constexpr int kResilienceAllPassed = 0;
inline constexpr int kResilienceFailed = 1;
inline constexpr int kResilienceNoDaemon = 2;

// Prints through `print` (one call per line) and returns the exit status.
QCoro::Task<int> runResilienceTests(KestrellaState& state, std::function<void(const QString&)> print);

// After a run: the results table and the summary line; returns the exit
// status for that run (0 all passed, 1 otherwise).
int printResilienceReport(const ResilienceTestRunner& runner, bool allPassed,
                          const std::function<void(const QString&)>& print);

// The application's entry: prints to standard output, then asks
// `terminate` to end the application with the exit status.
QCoro::Task<void> runResilienceTestsCLI(KestrellaState& state, std::function<void(int exitStatus)> terminate);

// Whether the arguments (after the program's name) ask for the suite: one
// of them equals "--run-resilience-tests" exactly.
bool wantsResilienceTests(const QStringList& arguments);

}  // namespace kestrella_ui
