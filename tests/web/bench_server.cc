// The web server with embedded resources on a given port until SIGINT/SIGTERM; the load
// script in bench/web runs wrk against it.
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "web/http_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: web_bench_server PORT\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  quorvane::web::WebContext ctx;
  ctx.buildVersion = "2.0.602";
  ctx.port = static_cast<uint16_t>(std::atoi(argv[1]));
  auto server = quorvane::web::HttpServer::New(ctx);
  if (!server.ok()) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  if (auto err = (*server)->ListenAndServe()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Shutdown(std::chrono::seconds(3));
  return 0;
}
