// A Unix-domain stream socket at a path that takes commands one line at a
// time from any number of connected programs (socat, a script) and answers
// each line on its own connection with the handler's reply and a line feed.
// Non-blocking: service() does whatever is waiting and returns at once, so
// the simulator's loop calls it between slices of virtual time.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class ControlSocket {
public:
    using Handler = std::function<std::string(std::string_view line)>;

    // Listens at path (an old socket there is replaced); exits the program
    // with a message when it cannot. Connections past max_clients are
    // answered with an error and closed.
    ControlSocket(std::string path, Handler handler, size_t max_clients = kMaxClients);
    ~ControlSocket();
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

    // Accepts new connections, reads what they sent (at most kMaxLine bytes
    // from each at one call) and answers every whole line. A line that grows
    // past kMaxLine is answered with an error and its connection dropped,
    // without waiting for its end.
    void service();
    // Removes the socket's path (connections stay until the program ends).
    void remove();
    const std::string &path() const { return path_; }

    static constexpr size_t kMaxLine = 64 * 1024;
    static constexpr size_t kMaxClients = 16;
    size_t clients() const { return clients_.size(); }

private:
    struct Client {
        int fd;
        std::string pending;  // the start of a line, without its line feed
    };
    void accept_new();
    bool serve(Client &c);
    bool take(Client &c, std::string_view line);
    void answer(Client &c, const std::string &reply);

    std::string path_;
    Handler handler_;
    size_t max_clients_;
    bool accept_failed_ = false;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
};

}  // namespace sim
