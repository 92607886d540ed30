/* TLS clients against the agent from several processes, as strangers on the network
 * would be: full handshakes at a steady rate (each closed once done), or drips that keep
 * a number of connections each with an upload request sent in text mode and then its
 * body one byte every so often, opened again at once whenever the agent closes one. Source addresses
 * are taken in turn from a list, or at random from a /16 (a namespace with that prefix
 * routed to its loopback lets them be bound).
 *
 *   tlsflood --port P (--sources A,B | --prefix 10.77) --mode handshake --rate R
 *            [--processes N] [--seconds S] [--cert PEM --key PEM]
 *   tlsflood --port P (--sources A,B | --prefix 10.77) --mode drip --keep K --every MS
 *            [--processes N] [--seconds S] [--cert PEM --key PEM]
 *
 * --cert and --key give the client a certificate (any self-signed one: the agent asks
 * for one whether or not it trusts it).
 *
 * Prints "made N failed F seconds S reopened O" for all processes together at the end
 * (on SIGTERM, or after the seconds given). Certificates are not checked: a stranger
 * has none that would be. */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;
static void onTerm(int sig) {
  (void)sig;
  stopping = 1;
}

static int port = 0;
static double rate = 0, seconds = 0;
static int processes = 4, keep = 0, everyMs = 1000, drip = 0;
static struct in_addr sources[256];
static int nSources = 0;
static int prefixA = -1, prefixB = -1;
static const char *certFile = NULL, *keyFile = NULL;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void usage(void) {
  fprintf(stderr,
          "usage: tlsflood --port P (--sources A,B,... | --prefix X.Y) --mode handshake --rate R |"
          " --mode drip --keep K --every MS [--processes N] [--seconds S]\n");
  exit(2);
}

static struct in_addr sourceFor(unsigned long n, unsigned int* seed) {
  struct in_addr a;
  if (nSources > 0) return sources[n % (unsigned long)nSources];
  /* x.y.1.1 .. x.y.254.254: never a network or broadcast address of a /24 */
  unsigned c = 1 + (unsigned)rand_r(seed) % 254, d = 1 + (unsigned)rand_r(seed) % 254;
  a.s_addr = htonl(((unsigned)prefixA << 24) | ((unsigned)prefixB << 16) | (c << 8) | d);
  return a;
}

/* A TLS connection from `from`, its handshake done within 5 s; NULL when refused. */
static SSL* openTls(SSL_CTX* ctx, struct in_addr from, int* fdOut) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NULL;
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_in f, t;
  memset(&f, 0, sizeof f);
  memset(&t, 0, sizeof t);
  f.sin_family = AF_INET;
  f.sin_addr = from;
  t.sin_family = AF_INET;
  t.sin_port = htons((unsigned short)port);
  t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&f, sizeof f) != 0 || connect(fd, (struct sockaddr*)&t, sizeof t) != 0) {
    close(fd);
    return NULL;
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    close(fd);
    return NULL;
  }
  *fdOut = fd;
  return ssl;
}

/* Whether the last call on `ssl` only had to wait. */
static int wouldBlock(SSL* ssl) {
  const int e = SSL_get_error(ssl, -1);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 1;
  ERR_clear_error();
  return 0;
}

static void closeTls(SSL* ssl, int fd) {
  SSL_free(ssl);
  close(fd);
}

struct Counts {
  unsigned long long made, failed, reopened;
};

static void handshakes(SSL_CTX* ctx, int index, struct Counts* c) {
  const double per = rate / processes, t0 = now();
  unsigned int seed = (unsigned)getpid();
  unsigned long n = (unsigned long)index;
  while (!stopping) {
    const double elapsed = now() - t0;
    if (seconds > 0 && elapsed >= seconds) break;
    if ((double)(c->made + c->failed) >= elapsed * per) {
      usleep(200);
      continue;
    }
    int fd = -1;
    SSL* ssl = openTls(ctx, sourceFor(n, &seed), &fd);
    n += (unsigned long)processes;
    if (!ssl) {
      ++c->failed;
      continue;
    }
    ++c->made;
    closeTls(ssl, fd);
  }
}

static void drips(SSL_CTX* ctx, int index, struct Counts* c) {
  int mine = keep / processes + (index < keep % processes ? 1 : 0);
  SSL** ssl = calloc((size_t)mine, sizeof *ssl);
  int* fd = calloc((size_t)mine, sizeof *fd);
  struct pollfd* pf = calloc((size_t)mine, sizeof *pf);
  unsigned int seed = (unsigned)getpid();
  unsigned long n = (unsigned long)index;
  const double t0 = now();
  double nextDrip = t0;
  if (!ssl || !fd || !pf) return;
  while (!stopping && !(seconds > 0 && now() - t0 >= seconds)) {
    /* Open what is missing, at once: a stranger never waits to come back. */
    for (int i = 0; i < mine && !stopping; ++i) {
      if (ssl[i]) continue;
      ssl[i] = openTls(ctx, sourceFor(n, &seed), &fd[i]);
      n += (unsigned long)processes;
      if (!ssl[i]) {
        ++c->failed;
        continue;
      }
      if (c->made++ >= (unsigned long long)mine) ++c->reopened;
      static const char request[] =
          "<upload-start version=\"1\" filename=\"drip.bin\" hmac=\"00\" size=\"1000000\"/>\n";
      if (SSL_write(ssl[i], request, (int)sizeof request - 1) != (int)sizeof request - 1) {
        closeTls(ssl[i], fd[i]);
        ssl[i] = NULL;
        continue;
      }
      /* From here reads take what is there: the session tickets that follow a handshake
       * are not the agent's close. */
      fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK);
    }
    const int dripNow = now() >= nextDrip;
    if (dripNow) nextDrip = now() + everyMs / 1000.0;
    for (int i = 0; i < mine; ++i) {
      pf[i].fd = ssl[i] ? fd[i] : -1;
      pf[i].events = POLLIN;
      pf[i].revents = 0;
      if (ssl[i] && dripNow && SSL_write(ssl[i], "a", 1) != 1 && !wouldBlock(ssl[i])) {
        closeTls(ssl[i], fd[i]);
        ssl[i] = NULL;
        pf[i].fd = -1;
      }
    }
    if (poll(pf, (nfds_t)mine, 20) <= 0) continue;
    for (int i = 0; i < mine; ++i) {
      if (!ssl[i] || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[256];
      int r;
      while ((r = SSL_read(ssl[i], b, sizeof b)) > 0) {
      }
      /* The agent's close, or a reset, ends this one. */
      if (wouldBlock(ssl[i])) continue;
      ERR_clear_error();
      closeTls(ssl[i], fd[i]);
      ssl[i] = NULL;
    }
  }
  for (int i = 0; i < mine; ++i)
    if (ssl[i]) closeTls(ssl[i], fd[i]);
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *k = argv[i], *v = argv[i + 1];
    if (!strcmp(k, "--port")) port = atoi(v);
    else if (!strcmp(k, "--rate")) rate = atof(v);
    else if (!strcmp(k, "--seconds")) seconds = atof(v);
    else if (!strcmp(k, "--processes")) processes = atoi(v);
    else if (!strcmp(k, "--keep")) keep = atoi(v);
    else if (!strcmp(k, "--every")) everyMs = atoi(v);
    else if (!strcmp(k, "--cert")) certFile = v;
    else if (!strcmp(k, "--key")) keyFile = v;
    else if (!strcmp(k, "--mode")) {
      if (!strcmp(v, "drip")) drip = 1;
      else if (strcmp(v, "handshake")) usage();
    } else if (!strcmp(k, "--prefix")) {
      if (sscanf(v, "%d.%d", &prefixA, &prefixB) != 2 || prefixA < 1 || prefixA > 223 || prefixB < 0 ||
          prefixB > 255)
        usage();
    } else if (!strcmp(k, "--sources")) {
      char* list = strdup(v);
      for (char* s = strtok(list, ","); s && nSources < 256; s = strtok(NULL, ","))
        if (inet_pton(AF_INET, s, &sources[nSources++]) != 1) usage();
      free(list);
    } else {
      usage();
    }
  }
  if (port <= 0 || port > 65535 || processes < 1 || processes > 64 || (nSources == 0 && prefixA < 0) ||
      (drip ? keep <= 0 || everyMs <= 0 : rate <= 0))
    usage();
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  int pipeFd[2];
  if (pipe(pipeFd) != 0) return 1;
  const double t0 = now();
  pid_t kids[64];
  for (int p = 0; p < processes; ++p) {
    kids[p] = fork();
    if (kids[p] < 0) return 1;
    if (kids[p] == 0) {
      close(pipeFd[0]);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      if (!ctx) _exit(1);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
      if (certFile && (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1 ||
                       SSL_CTX_use_PrivateKey_file(ctx, keyFile ? keyFile : certFile, SSL_FILETYPE_PEM) != 1)) {
        fprintf(stderr, "tlsflood: cannot use the certificate %s\n", certFile);
        _exit(2);
      }
      struct Counts c = {0, 0, 0};
      if (drip) drips(ctx, p, &c);
      else handshakes(ctx, p, &c);
      if (write(pipeFd[1], &c, sizeof c) != (ssize_t)sizeof c) _exit(1);
      _exit(0);
    }
  }
  close(pipeFd[1]);
  /* The children get the signal from here: a TERM to this process alone ends them all. */
  while (!stopping && !(seconds > 0 && now() - t0 >= seconds + 1)) usleep(50 * 1000);
  for (int p = 0; p < processes; ++p) kill(kids[p], SIGTERM);
  struct Counts all = {0, 0, 0}, c;
  for (int p = 0; p < processes; ++p) {
    if (read(pipeFd[0], &c, sizeof c) == (ssize_t)sizeof c) {
      all.made += c.made;
      all.failed += c.failed;
      all.reopened += c.reopened;
    }
  }
  for (int p = 0; p < processes; ++p) waitpid(kids[p], NULL, 0);
  printf("made %llu failed %llu seconds %.2f reopened %llu\n", all.made, all.failed, now() - t0, all.reopened);
  return 0;
}
