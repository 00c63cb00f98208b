#pragma once
namespace halvorstine::shell {
// Puts the desktop application together and runs its event loop; returns the
// process exit code once the application is asked to end.
int run(int argc, char** argv);
}
