/*
 * Serves the simulated instrument on a pseudo-terminal, one client after another, in a single
 * thread. The loop watches for the client's hang-up, gathers incoming bytes in `pending`, cuts
 * them at line feeds and hands each command to Instrument, whose replies return through PtyLink.
 * Commands sent while a reply is going out wait until it is finished.
 */
#include "instrument.h"
#include "servers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace {

// B0 can mark an unknown speed because termios uses it for hanging up, not for a rate.
speed_t speedCode(int baud) {
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

// The pseudo-terminal's master shows the line settings that the client gave
// its end. A real instrument hears only noise at another speed or framing.
bool lineMatches(int master, speed_t speed) {
    // Checked for each command, so a client may correct its settings without reopening the line.
    // Only output speed, data bits and parity count; stop bits do not.
    termios t{};
    if (::tcgetattr(master, &t) != 0) return false;
    return cfgetospeed(&t) == speed && (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB);
}

bool hungUp(int master) {
    // No events are requested because poll reports POLLHUP regardless; the zero timeout makes this
    // a plain query.
    pollfd p{master, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

// Borrows the descriptor and does not close it.
class PtyLink : public Link {
public:
    explicit PtyLink(int fd) : fd_(fd) {}
    bool send(const void* data, std::size_t size) override {
        const char* p = static_cast<const char*>(data);
        // The master is non-blocking, so a write may take only part of the data or nothing. Poll
        // then waits without a time limit for a client that reads slowly, and a hang-up ends the
        // wait.
        while (size > 0) {
            pollfd w{fd_, POLLOUT, 0};
            int r = ::poll(&w, 1, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (w.revents & (POLLHUP | POLLERR))) return false;  // client closed its end
            ssize_t n = ::write(fd_, p, size);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            p += n;
            size -= std::size_t(n);
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace

// Returns only when set-up fails: 2 for an unusable speed, 1 for a pseudo-terminal error.
int runPtyServer(const Options& opt) {
    const speed_t speed = speedCode(opt.baud);
    if (speed == B0) {
        std::fprintf(stderr, "korvane-sim: --baud %d is not a standard line speed\n", opt.baud);
        return 2;
    }
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("korvane-sim: pseudo-terminal");
        return 1;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Printed once the client's end is unlocked, and flushed because a program reading this
    // through a pipe would otherwise wait for the path.
    std::printf("pty %s\n", ::ptsname(master));
    std::fflush(stdout);

    Instrument instrument(opt);
    PtyLink link(master);
    std::string pending;
    bool attached = false;
    char buffer[4096];
    for (;;) {
        if (hungUp(master)) {  // nobody has the line open
            // Half a command from the old client must not become the start of the next one's first
            // command.
            if (attached) pending.clear();
            attached = false;
            ::usleep(50000);
            continue;
        }
        if (!attached) {
            attached = true;
            instrument.newConnection();
        }
        // The time limit leads back to the hang-up check even when nothing arrives.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0 || !(p.revents & POLLIN)) continue;
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) continue;  // EAGAIN, or EIO when the client just closed
        pending.append(buffer, std::size_t(n));
        std::size_t end;
        // One read may bring several commands or part of one; an unfinished tail stays in
        // `pending`. Each line is removed before the settings check, so an ignored command is not
        // tried again.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!lineMatches(master, speed)) {
                if (opt.log) {
                    std::printf("ignored %s\n", line.c_str());
                    std::fflush(stdout);
                }
                continue;
            }
            // A serial line cannot be closed from the instrument's side, so a
            // close fault ends the block just as a stall does.
            instrument.handle(line, link);
        }
    }
}

}  // namespace sim
