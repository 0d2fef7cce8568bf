// The baseline of the control tool's benchmark: the least a client can do to
// exchange requests with the External API, one REQ socket and blocking calls.
// Usage: ctl_rawreq ENDPOINT COUNT MSG_ID
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zmq.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ENDPOINT COUNT MSG_ID\n", argv[0]);
        return 2;
    }
    int count = std::atoi(argv[2]);
    void* ctx = zmq_ctx_new();
    void* req = zmq_socket(ctx, ZMQ_REQ);
    int zero = 0;
    zmq_setsockopt(req, ZMQ_LINGER, &zero, sizeof zero);
    if (zmq_connect(req, argv[1]) != 0)
        return 3;
    char buffer[1 << 16];
    for (int i = 1; i <= count; ++i) {
        std::string text = std::string("{\"msg_type\":\"Request\",\"msg_id\":\"") + argv[3] +
                           "\",\"msg_seq_num\":" + std::to_string(i) + "}";
        if (zmq_send(req, text.data(), text.size(), 0) < 0)
            return 3;
        int n = zmq_recv(req, buffer, sizeof buffer, 0);
        if (n < 0)
            return 3;
        std::fwrite(buffer, 1, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer, stdout);
        std::fputc('\n', stdout);
    }
    zmq_close(req);
    zmq_ctx_term(ctx);
    return 0;
}
