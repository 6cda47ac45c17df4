/*
 * Answers HTTPS requests on the loopback address from a table of canned replies, using
 * certificates generated at construction. One thread accepts connections and starts a worker per
 * connection, which does the TLS handshake, reads one request head, logs it, looks up the reply
 * and sends it, possibly delayed, cut to a range or in pieces. The routes, logs and worker list
 * are shared under mu_. Destruction sets the stop flag, wakes waiting workers and joins the
 * threads before the socket and TLS context they use are released.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace parlivo::test {

namespace {

void need(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test HTTPS server: ") + what);
}

struct Issued {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
// and "keyid:always" copies the issuer's key identifier. So the subject's key must be set, and the
// issuer's own identifier added, before this is called for them.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  need(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (itself when null).
void issue(Issued &out, const char *cn, const Issued *issuer) {
  out.key = EVP_EC_gen("P-256");
  need(out.key != nullptr, "key");
  out.cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^63, so its DER integer needs no extra leading
  // zero byte.
  serial[0] &= 0x7F;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
  BN_free(bn);
  // Valid from an hour ago, which tolerates small clock differences, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 2 * 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME *name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  X509 *issuer_cert = issuer ? issuer->cert : out.cert;
  // The subject must be filled in by now, because a self-signed certificate copies its own subject
  // as issuer.
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(out.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    // url() uses the numeric address, and clients match that against an IP entry here, not a DNS
    // one.
    add_ext(out.cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  need(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0, "sign");
}

// Returns false on the first failed write, including a socket timeout; empty data succeeds without
// a write.
bool ssl_write_all(SSL *ssl, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path &dir, Certificate certificate, uint16_t port) {
  // A client that goes away must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  Issued ca, other_ca, leaf;
  issue(ca, "Parlivo test authority", nullptr);
  const Issued *signer = &ca;
  if (certificate == Certificate::Untrusted) {
    issue(other_ca, "Untrusted test authority", nullptr);
    signer = &other_ca;
  }
  issue(leaf, "127.0.0.1", signer);

  trust_file_ = dir / "test-ca.pem";
  std::FILE *f = std::fopen(trust_file_.c_str(), "wb");
  need(f != nullptr, "trust file");
  // The file holds this authority in both modes. An Untrusted leaf is signed by other_ca, so a
  // client relying on this file finds no valid chain.
  PEM_write_X509(f, ca.cert);
  std::fclose(f);

  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  need(ctx != nullptr, "context");
  ssl_ctx_ = ctx;
  need(SSL_CTX_use_certificate(ctx, leaf.cert) == 1, "certificate");
  need(SSL_CTX_use_PrivateKey(ctx, leaf.key) == 1, "private key");

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  need(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int reuse = 1;
  // Lets a fixed port be bound again while connections of an earlier server linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  need(bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind");
  need(listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind, so the real number is read back for url().
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket and its workers use the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a worker cannot check the flag, miss the notification and then
    // sleep its full delay.
    stop_ = true;
  }
  stopped_.notify_all();
  // The acceptor is joined first: after that workers_ no longer grows and can be walked without
  // the lock. Holding mu_ here would deadlock with workers that need it.
  acceptor_.join();
  for (auto &w : workers_) w.join();
  close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
}

void HttpsServer::serve(const std::string &path, HttpReply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

std::string HttpsServer::url(const std::string &path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> HttpsServer::range_headers() const {
  std::lock_guard lock(mu_);
  return range_headers_;
}

namespace {

// The value of header `name` (any letter case) in the request's head; "" when absent.
std::string header_value(const std::string &request, const std::string &name) {
  size_t at = request.find("\r\n");
  while (at != std::string::npos) {
    size_t next = request.find("\r\n", at + 2);
    if (next == std::string::npos || next == at + 2) break;
    std::string line = request.substr(at + 2, next - at - 2);
    size_t colon = line.find(':');
    // Comparing the colon's position with the name's length demands a whole-name match, so
    // "If-Range" is not taken for "Range".
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
    at = next;
  }
  return {};
}

// "bytes=N-" turned into the part of the reply it asks for.
void apply_range(HttpReply &reply, const std::string &range) {
  if (!reply.ranges || reply.status != 200 || range.rfind("bytes=", 0) != 0) return;
  std::string spec = range.substr(6);
  // Only open-ended ranges are handled; "bytes=0-99" leaves the full 200 reply as it is.
  if (spec.empty() || spec.back() != '-' || spec.find_first_not_of("0123456789-") != std::string::npos)
    return;
  const size_t from = std::stoull(spec.substr(0, spec.size() - 1));
  const size_t total = reply.body.size();
  if (from >= total) {
    // Replaces the whole reply, so its configured headers, delay and pacing are dropped too. An
    // offset equal to the body size lands here as well.
    reply = HttpReply::status_only(416, "Range Not Satisfiable");
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
    return;
  }
  reply.status = 206;
  reply.reason = "Partial Content";
  // For a 10-byte body, "bytes=4-" gives "bytes 4-9/10" and a 6-byte body.
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(total - 1) + "/" + std::to_string(total));
  reply.body = reply.body.substr(from);
  // The announced length shrinks by the same offset, 15 becoming 11 for offset 4; the min stops it
  // wrapping below zero.
  if (reply.announced_length) reply.announced_length = *reply.announced_length - std::min(*reply.announced_length, from);
}

}  // namespace

bool HttpsServer::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The wait releases mu_, so other connections proceed meanwhile. The predicate's result is
  // negated: true means the full time passed.
  return !stopped_.wait_for(lock, d, [this] { return stop_.load(); });
}

void HttpsServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit makes the loop recheck stop_ even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    // Each blocking read or write gives up after five seconds, so a silent client cannot hold up
    // the join at destruction indefinitely.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpsServer::handle(int fd) {
  SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
      HttpReply reply = HttpReply::status_only(404, "Not Found");
      {
        std::lock_guard lock(mu_);
        // Both logs grow under one lock, keeping their indexes paired, and unknown paths are
        // logged too. The reply is copied, so a later serve() does not alter one being sent.
        requests_.push_back(target);
        range_headers_.push_back(header_value(request, "Range"));
        if (auto it = routes_.find(target); it != routes_.end()) reply = it->second;
      }
      apply_range(reply, header_value(request, "Range"));
      if (reply.delay.count() == 0 || wait_for(reply.delay)) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        out += "Content-Length: " +
               std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
        out += "Connection: close\r\n";
        for (const auto &[k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        // An empty body makes the piece size zero, but the loop below then never runs. A 10-byte
        // body in pieces of 4 goes out as 4, 4 and 2, with two pauses.
        const size_t piece = reply.piece_bytes == 0 ? reply.body.size() : reply.piece_bytes;
        bool sent = ssl_write_all(ssl, out);
        for (size_t at = 0; sent && at < reply.body.size(); at += piece) {
          if (at > 0 && !wait_for(reply.piece_delay)) sent = false;
          if (sent) sent = ssl_write_all(ssl, reply.body.substr(at, piece));
        }
        // The TLS closing alert is sent only after a complete reply; a failed or interrupted one
        // just drops the connection.
        if (sent) SSL_shutdown(ssl);
      }
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open.
  close(fd);
}

}  // namespace parlivo::test
