// client: console terminal for the instrument's USB serial port.
//
// Puts the console into character-at-a-time mode without local echo, sends
// every key typed to the instrument as one byte and prints whatever the
// instrument sends. With one argument the instrument's output is appended to
// that file, leaving out the echo of the key typed last. 'q' quits.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termio.h>
#include <termios.h>
#include <unistd.h>

static const char *comdev = "/dev/ttyACM0";
#define BAUD_RATE B115200

static int comfd = -1;          // open port, -1 until opened
static FILE *fout = nullptr;    // log file, when one was named
static struct termios oldt, newt;   // console: as found, and while running
static struct termio oldtty, tty;   // port: as found, and while running
static bool oldtty_read = false;    // oldtty holds the port's settings

// Signal number of a SIGINT or SIGTERM not yet acted on. The handler only
// records it; the main loop runs the exit sequence in normal context.
static volatile sig_atomic_t stop_signal = 0;

enum { RX_BUF_SIZE = 1024 };

[[noreturn]] static void quit(int status)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &oldt);
    if (comfd >= 0) {
        if (oldtty_read)
            ioctl(comfd, TCSETA, &oldtty);
        close(comfd);
        comfd = -1;
    }
    if (fout) {
        fclose(fout);
        fout = nullptr;
    }
    printf("Exit! (%d)\n", status);
    exit(status);
}

// A port whose settings cannot be read or set ends the program with status
// 255 and no message; the console gets its settings back all the same.
[[noreturn]] static void leave_quietly()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &oldt);
    exit(255);
}

static void on_stop_signal(int signo)
{
    stop_signal = signo;
}

static void tty_init()
{
    tcgetattr(STDIN_FILENO, &oldt);
    newt = oldt;
    newt.c_lflag &= ~(ICANON | ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &newt) < 0)
        quit(-2);

    printf("\nOpen port...\n");
    comfd = open(comdev, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (comfd < 0) {
        fprintf(stderr, "Can't use port %s\n", comdev);
        quit(1);
    }
    printf(" OK\nGet current settings...\n");
    if (ioctl(comfd, TCGETA, &oldtty) < 0)
        leave_quietly();
    oldtty_read = true;

    tty = oldtty;
    tty.c_oflag = 0;
    tty.c_lflag = 0;  // raw: no canonical mode, no echo, no signal keys
    tty.c_cflag = BAUD_RATE | CS8 | CREAD | CLOCAL;  // 8N1, ignore modem lines
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 5;
    if (ioctl(comfd, TCSETA, &tty) < 0)
        leave_quietly();

    printf(" OK\n");
    tcsetattr(STDIN_FILENO, TCSANOW, &newt);
}

// One wait of at most 10 ms for a key or for bytes from the port. On entry
// *count is the room in buf; on a successful return it holds the number of
// bytes received (0 if none) and *key the key read (-1 if none).
static int read_tty_and_console(char *buf, int *count, int *key)
{
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(STDIN_FILENO, &rfds);
    FD_SET(comfd, &rfds);
    struct timeval tv = {0, 10000};
    if (select(comfd + 1, &rfds, nullptr, nullptr, &tv) <= 0)
        return 0;

    int got = 0;
    if (FD_ISSET(STDIN_FILENO, &rfds)) {
        *key = getchar();
        // End of input: the console has gone away (a hang-up with SIGHUP
        // ignored, as under nohup) and will report it on every pass from now
        // on. End as on 'q' rather than spin on it.
        if (*key == EOF) {
            if (!feof(stdin) && errno == EINTR) {
                clearerr(stdin);
            } else {
                quit(0);
            }
        }
        got = 1;
    } else {
        *key = -1;
    }
    if (FD_ISSET(comfd, &rfds)) {
        ssize_t n = read(comfd, buf, *count);
        if (n <= 0) {
            fputs("USB error or disconnected!\n", stderr);
            quit(1);
        }
        *count = static_cast<int>(n);
        got = 1;
    } else {
        *count = 0;
    }
    return got;
}

// Handles one key from the console.
static void con_sig(int key)
{
    if (key <= 0)
        return;
    if (key == 'q')
        quit(0);
    unsigned char byte = static_cast<unsigned char>(key);
    ssize_t written = write(comfd, &byte, 1);  // a key that cannot go out is lost
    (void)written;
}

// Appends received text to the log file. The instrument echoes each command
// byte after the command's output, so when a key is pending the echo that
// opens a line (and the line feed right after it) is left out; the key then
// stops being pending. Text is written line by line and a last line without
// a line feed gets one.
static void copy_buf_to_file(const char *text, int *pending)
{
    if (!pending || *pending < 0) {
        fputs(text, fout);
        return;
    }
    char *copy = strdup(text);
    if (!copy)
        return;
    char *p = copy;
    while (*p) {
        if (*pending >= 0 && static_cast<unsigned char>(*p) == static_cast<unsigned char>(*pending)) {
            *pending = -1;
            ++p;
            if (*p == '\n')
                ++p;
            if (!*p)
                break;
        }
        char *eol = strchr(p, '\n');
        if (eol)
            *eol = '\0';
        fprintf(fout, "%s\n", p);
        if (!eol)
            break;
        p = eol + 1;
    }
    free(copy);
}

int main(int argc, char **argv)
{
    int pending = -1;

    if (argc == 2) {
        fout = fopen(argv[1], "a");
        if (!fout) {
            perror("Can't open output file");
            exit(255);
        }
        setvbuf(fout, nullptr, _IONBF, 0);
    }

    // The handlers are in place, and SIGINT and SIGTERM held back, before the
    // console is changed: a signal that arrives during the set-up is acted on
    // once it is done, by the exit sequence, so the console is never left
    // changed. One that comes before this point ends the program with the
    // console untouched.
    sigset_t stop_signals, before;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &before);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;  // no SA_RESTART: select must be interrupted
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGTSTP, &sa, nullptr);

    tty_init();
    sigprocmask(SIG_SETMASK, &before, nullptr);

    setvbuf(stdout, nullptr, _IONBF, 0);
    // Take keys from the console one byte per read, so that select() on the
    // descriptor sees every key that has not been handled yet.
    setvbuf(stdin, nullptr, _IONBF, 0);

    char buf[RX_BUF_SIZE + 1];
    int key = -1;
    for (;;) {
        int count = RX_BUF_SIZE;
        int got = read_tty_and_console(buf, &count, &key);
        if (stop_signal)
            quit(stop_signal);
        if (!got)
            continue;
        if (key > 0) {
            con_sig(key);
            pending = key;
        }
        if (count > 0) {
            buf[count] = '\0';
            fputs(buf, stdout);
            if (fout)
                copy_buf_to_file(buf, &pending);
        }
    }
}
