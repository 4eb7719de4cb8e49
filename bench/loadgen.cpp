// corv_loadgen: an MQTT load generator for measuring the broker from outside.
//
// It speaks raw MQTT 3.1.1 / 5.0 (so the client library is not what gets measured), spreads its
// connections over several epoll threads, and prints one JSON object with the figures of the run.
// Payloads carry publisher index, sequence number and a send timestamp, so subscribers can count
// lost and duplicated messages and end-to-end latency. QoS 0 publishers use a credit window over
// what the subscribers have already received, so a run measures throughput without overrunning
// queues that are allowed to drop QoS 0 messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Role { publisher, subscriber, idle, retain_publisher, retain_subscriber };
enum class Phase { connecting, running, draining, done };

struct Options {
	std::string host = "127.0.0.1";
	int port = 1883;
	std::string scenario = "m2m";
	int qos = 0;
	double duration = 5.0;
	int pubs = 4;
	int subs = 4;
	int payload = 16;
	double rate = 0; // total messages per second; 0 = as fast as credit allows
	int clients = 10000;
	int inflight = 1000; // storm: connection attempts between connect() and CONNACK
	int protocol = 4;
	int outstanding = 100; // QoS 1/2: unacknowledged publishes in total
	int window = 2000;     // QoS 0: per publisher, sent but not yet received by every subscriber
	int threads = 4;
	int broker_pid = 0;
	int retained = 100000;
	std::string topic; // single topic for every publisher (fan-out, latency); empty = bench/<p>
	std::string filter = "bench/#";
};

Options opt;
std::atomic<Phase> phase{Phase::connecting};
std::atomic<long> connacks{0}, subacks{0}, pingresps{0}, errors{0};
std::atomic<uint64_t> delivered{0}, duplicates{0}, gaps{0}, retained_received{0};

// expected[s * pubs + p]: next sequence number subscriber s expects from publisher p.
std::unique_ptr<std::atomic<uint32_t>[]> expected;
std::unique_ptr<std::atomic<uint32_t>[]> sent_by;
std::atomic<long> outstanding_total{0};

std::mutex latency_mutex;
std::vector<uint32_t> latencies_ns;

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

double now_s()
{
	return double(now_ns()) / 1e9;
}

void put_u16(std::vector<uint8_t> &b, uint16_t v)
{
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v & 0xFF));
}

void put_str(std::vector<uint8_t> &b, const std::string &s)
{
	put_u16(b, uint16_t(s.size()));
	b.insert(b.end(), s.begin(), s.end());
}

void put_varint(std::vector<uint8_t> &b, uint32_t v)
{
	do {
		uint8_t byte = v % 128;
		v /= 128;
		if (v > 0) {
			byte |= 0x80;
		}
		b.push_back(byte);
	} while (v > 0);
}

// Appends a packet: fixed header byte, remaining length, then the body.
void put_packet(std::vector<uint8_t> &out, uint8_t cmd, const std::vector<uint8_t> &body)
{
	out.push_back(cmd);
	put_varint(out, uint32_t(body.size()));
	out.insert(out.end(), body.begin(), body.end());
}

struct Conn {
	int fd = -1;
	Role role = Role::idle;
	int index = 0;
	std::vector<uint8_t> out;
	size_t out_off = 0;
	std::vector<uint8_t> in;
	size_t in_off = 0;
	bool connacked = false;
	bool subscribed = false;
	uint16_t next_mid = 0;
	uint32_t seq = 0;
	int unacked = 0;
	std::string topic;
	std::string filter;
	int retained_sent = 0;
	bool ping_sent = false;

	uint16_t mid()
	{
		if (++next_mid == 0) {
			next_mid = 1;
		}
		return next_mid;
	}
};

void queue_connect(Conn &c, const std::string &client_id)
{
	std::vector<uint8_t> b;
	put_str(b, "MQTT");
	b.push_back(uint8_t(opt.protocol));
	b.push_back(0x02); // clean session
	put_u16(b, 60);
	if (opt.protocol == 5) {
		b.push_back(0); // no properties
	}
	put_str(b, client_id);
	put_packet(c.out, 0x10, b);
}

void queue_subscribe(Conn &c)
{
	std::vector<uint8_t> b;
	put_u16(b, c.mid());
	if (opt.protocol == 5) {
		b.push_back(0);
	}
	put_str(b, c.filter);
	b.push_back(uint8_t(opt.qos));
	put_packet(c.out, 0x82, b);
}

void queue_publish(Conn &c, const std::string &topic, int qos, bool retain, uint32_t seq)
{
	std::vector<uint8_t> b;
	b.reserve(topic.size() + opt.payload + 8);
	put_str(b, topic);
	if (qos > 0) {
		put_u16(b, c.mid());
	}
	if (opt.protocol == 5) {
		b.push_back(0);
	}
	uint8_t payload[64] = {0};
	uint32_t pub = uint32_t(c.index);
	uint64_t ts = now_ns();
	memcpy(payload, &pub, 4);
	memcpy(payload + 4, &seq, 4);
	memcpy(payload + 8, &ts, 8);
	size_t plen = size_t(std::max(opt.payload, 16));
	size_t head = std::min<size_t>(plen, sizeof(payload));
	b.insert(b.end(), payload, payload + head);
	b.resize(b.size() + (plen - head), 0);
	put_packet(c.out, uint8_t(0x30 | (qos << 1) | (retain ? 1 : 0)), b);
}

void queue_ack(Conn &c, uint8_t cmd, uint16_t mid)
{
	c.out.push_back(cmd);
	c.out.push_back(2);
	put_u16(c.out, mid);
}

int publishers_credit_ok(const Conn &c)
{
	if (opt.qos > 0) {
		/* Never more unacknowledged than the broker's default receive maximum (20), which a publisher
		 * must respect. */
		int per_pub = std::min(20, std::max(1, opt.outstanding / std::max(1, opt.pubs)));
		if (c.unacked >= per_pub) {
			return 0;
		}
	}
	if (opt.rate > 0) {
		double per_pub = opt.rate / opt.pubs;
		static thread_local double started = 0;
		if (started == 0) {
			started = now_s();
		}
		if (double(c.seq) >= per_pub * (now_s() - started)) {
			return 0;
		}
	}
	if (opt.subs == 0) {
		return 1;
	}
	uint32_t slowest = UINT32_MAX;
	for (int s = 0; s < opt.subs; s++) {
		slowest = std::min(slowest, expected[size_t(s) * opt.pubs + c.index].load(std::memory_order_relaxed));
	}
	/* QoS 1/2: "outstanding" bounds what is in transit end to end (sent, not yet received by every
	 * subscriber), so the broker's queues are never what limits the run. */
	uint32_t window = uint32_t(opt.window);
	if (opt.qos > 0) {
		window = uint32_t(std::max(1, opt.outstanding / std::max(1, opt.pubs)));
	}
	return c.seq - slowest < window;
}

// Handles one complete packet from the broker.
void handle_packet(Conn &c, uint8_t cmd, const uint8_t *body, size_t len)
{
	uint8_t type = cmd & 0xF0;
	switch (type) {
	case 0x20:
		if (!c.connacked) {
			c.connacked = true;
			if (len >= 2 && body[1] != 0) {
				errors++;
			}
			connacks++;
			if (c.role == Role::subscriber || c.role == Role::retain_subscriber) {
				queue_subscribe(c);
			}
		}
		break;
	case 0x90:
		c.subscribed = true;
		subacks++;
		break;
	case 0x30: {
		int qos = (cmd >> 1) & 3;
		if (len < 2) {
			errors++;
			return;
		}
		size_t tlen = size_t(body[0]) << 8 | body[1];
		size_t pos = 2 + tlen;
		uint16_t mid = 0;
		if (qos > 0) {
			if (pos + 2 > len) {
				errors++;
				return;
			}
			mid = uint16_t(body[pos] << 8 | body[pos + 1]);
			pos += 2;
		}
		if (opt.protocol == 5) {
			uint32_t plen = 0, mult = 1;
			while (pos < len) {
				uint8_t byte = body[pos++];
				plen += (byte & 127) * mult;
				mult *= 128;
				if (!(byte & 0x80)) {
					break;
				}
			}
			pos += plen;
		}
		if (qos == 1) {
			queue_ack(c, 0x40, mid);
		} else if (qos == 2) {
			queue_ack(c, 0x50, mid);
		}
		if (pos + 16 > len) {
			errors++;
			return;
		}
		if (c.role == Role::retain_subscriber) {
			if (cmd & 1) {
				retained_received++;
			}
			return;
		}
		uint32_t pub, seq;
		uint64_t ts;
		memcpy(&pub, body + pos, 4);
		memcpy(&seq, body + pos + 4, 4);
		memcpy(&ts, body + pos + 8, 8);
		if (pub >= uint32_t(opt.pubs)) {
			errors++;
			return;
		}
		auto &exp = expected[size_t(c.index) * opt.pubs + pub];
		uint32_t want = exp.load(std::memory_order_relaxed);
		if (seq < want) {
			duplicates++;
			return;
		}
		if (seq > want) {
			gaps += seq - want;
		}
		exp.store(seq + 1, std::memory_order_relaxed);
		delivered.fetch_add(1, std::memory_order_relaxed);
		if (opt.rate > 0) {
			uint64_t lat = now_ns() - ts;
			std::lock_guard<std::mutex> lock(latency_mutex);
			latencies_ns.push_back(uint32_t(std::min<uint64_t>(lat, UINT32_MAX)));
		}
		break;
	}
	case 0x40: // PUBACK
	case 0x70: // PUBCOMP
		c.unacked--;
		outstanding_total--;
		break;
	case 0x50: // PUBREC: answer PUBREL
		if (len >= 2) {
			queue_ack(c, 0x62, uint16_t(body[0] << 8 | body[1]));
		}
		break;
	case 0x60: // PUBREL to us as a subscriber
		if (len >= 2) {
			queue_ack(c, 0x70, uint16_t(body[0] << 8 | body[1]));
		}
		break;
	case 0xD0:
		pingresps++;
		break;
	case 0xE0:
		errors++;
		break;
	default:
		break;
	}
}

// Parses every complete packet in the input buffer.
void process_input(Conn &c)
{
	while (true) {
		size_t avail = c.in.size() - c.in_off;
		const uint8_t *p = c.in.data() + c.in_off;
		if (avail < 2) {
			break;
		}
		uint32_t rl = 0, mult = 1;
		size_t i = 1;
		bool complete = false;
		for (; i < avail && i <= 4; i++) {
			rl += (p[i] & 127) * mult;
			mult *= 128;
			if (!(p[i] & 0x80)) {
				complete = true;
				break;
			}
		}
		if (!complete) {
			break;
		}
		size_t header = i + 1;
		if (avail < header + rl) {
			break;
		}
		handle_packet(c, p[0], p + header, rl);
		c.in_off += header + rl;
	}
	if (c.in_off > 0 && c.in_off == c.in.size()) {
		c.in.clear();
		c.in_off = 0;
	} else if (c.in_off > (1 << 20)) {
		c.in.erase(c.in.begin(), c.in.begin() + long(c.in_off));
		c.in_off = 0;
	}
}

void flush(Conn &c)
{
	while (c.out_off < c.out.size()) {
		ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			if (errno != EAGAIN && errno != ENOTCONN) {
				errors++;
			}
			break;
		}
		c.out_off += size_t(n);
	}
	if (c.out_off == c.out.size()) {
		c.out.clear();
		c.out_off = 0;
	} else if (c.out_off > (1 << 20)) {
		c.out.erase(c.out.begin(), c.out.begin() + long(c.out_off));
		c.out_off = 0;
	}
}

void read_all(Conn &c)
{
	uint8_t buf[65536];
	while (true) {
		ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
		if (n > 0) {
			c.in.insert(c.in.end(), buf, buf + n);
			continue;
		}
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n == 0 || (errno != EAGAIN && errno != ENOTCONN)) {
			if (phase.load() != Phase::done) {
				errors++;
			}
			close(c.fd);
			c.fd = -1;
		}
		break;
	}
	process_input(c);
}

void produce(Conn &c)
{
	if (!c.connacked) {
		return;
	}
	if (c.role == Role::publisher) {
		int batch = 0;
		while (c.out.size() - c.out_off < 65536 && batch < 512 && publishers_credit_ok(c)) {
			queue_publish(c, c.topic, opt.qos, false, c.seq);
			c.seq++;
			sent_by[size_t(c.index)].store(c.seq, std::memory_order_relaxed);
			if (opt.qos > 0) {
				c.unacked++;
				outstanding_total++;
			}
			batch++;
		}
	} else if (c.role == Role::retain_publisher) {
		while (c.out.size() - c.out_off < 65536 && c.retained_sent < opt.retained) {
			int i = c.retained_sent++;
			std::string topic = "bench/" + std::to_string(i % 100) + "/x/" + std::to_string(i / 100);
			queue_publish(c, topic, 0, true, uint32_t(i));
		}
		if (c.retained_sent == opt.retained && !c.ping_sent) {
			c.out.push_back(0xC0);
			c.out.push_back(0);
			c.ping_sent = true;
		}
	}
}

int open_conn(Conn &c)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		return -1;
	}
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(uint16_t(opt.port));
	inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr);
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 && errno != EINPROGRESS) {
		close(fd);
		return -1;
	}
	c.fd = fd;
	return 0;
}

struct Worker {
	std::vector<Conn *> conns;
	int ep = -1;
};

void worker_main(Worker *w)
{
	w->ep = epoll_create1(0);
	for (Conn *c : w->conns) {
		epoll_event ev{};
		ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
		ev.data.ptr = c;
		epoll_ctl(w->ep, EPOLL_CTL_ADD, c->fd, &ev);
	}
	std::vector<Conn *> producers;
	for (Conn *c : w->conns) {
		if (c->role == Role::publisher || c->role == Role::retain_publisher) {
			producers.push_back(c);
		}
	}
	epoll_event events[512];
	while (phase.load(std::memory_order_relaxed) != Phase::done) {
		bool busy = phase.load(std::memory_order_relaxed) == Phase::running && !producers.empty();
		int n = epoll_wait(w->ep, events, 512, busy ? 0 : 1);
		for (int i = 0; i < n; i++) {
			Conn *c = static_cast<Conn *>(events[i].data.ptr);
			if (c->fd < 0) {
				continue;
			}
			if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
				read_all(*c);
			}
			if (c->fd >= 0) {
				flush(*c);
			}
		}
		if (busy) {
			for (Conn *c : producers) {
				if (c->fd >= 0) {
					produce(*c);
					flush(*c);
				}
			}
		}
	}
	for (Conn *c : w->conns) {
		if (c->fd >= 0) {
			close(c->fd);
		}
	}
	close(w->ep);
}

double broker_cpu_seconds()
{
	if (opt.broker_pid <= 0) {
		return 0;
	}
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", opt.broker_pid);
	FILE *f = fopen(path, "r");
	if (!f) {
		return 0;
	}
	char buf[1024];
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = 0;
	// Fields after the parenthesised command name; utime and stime are fields 14 and 15.
	char *p = strrchr(buf, ')');
	if (!p) {
		return 0;
	}
	unsigned long utime = 0, stime = 0;
	sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
	return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long broker_rss_kb()
{
	if (opt.broker_pid <= 0) {
		return 0;
	}
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/status", opt.broker_pid);
	FILE *f = fopen(path, "r");
	if (!f) {
		return 0;
	}
	char line[256];
	long rss = 0;
	while (fgets(line, sizeof(line), f)) {
		if (strncmp(line, "VmRSS:", 6) == 0) {
			rss = atol(line + 6);
		}
	}
	fclose(f);
	return rss;
}

bool wait_until(double timeout, auto cond)
{
	double end = now_s() + timeout;
	while (now_s() < end) {
		if (cond()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

void usage()
{
	fprintf(stderr,
			"Usage: corv_loadgen --scenario m2m|connections|storm|retained [--port N] [--host IP] [--qos 0-2]\n"
			"       [--pubs N] [--subs N] [--duration S] [--payload BYTES] [--rate MSG_PER_S]\n"
			"       [--outstanding N] [--window N] [--threads N] [--protocol 4|5] [--clients N]\n"
			"       [--inflight N]\n"
			"       [--retained N] [--topic T] [--filter F] [--broker-pid PID]\n");
	exit(1);
}

void parse_args(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (i + 1 >= argc) {
			usage();
		}
		std::string v = argv[++i];
		if (a == "--host") opt.host = v;
		else if (a == "--port") opt.port = atoi(v.c_str());
		else if (a == "--scenario") opt.scenario = v;
		else if (a == "--qos") opt.qos = atoi(v.c_str());
		else if (a == "--duration") opt.duration = atof(v.c_str());
		else if (a == "--pubs") opt.pubs = atoi(v.c_str());
		else if (a == "--subs") opt.subs = atoi(v.c_str());
		else if (a == "--payload") opt.payload = atoi(v.c_str());
		else if (a == "--rate") opt.rate = atof(v.c_str());
		else if (a == "--clients") opt.clients = atoi(v.c_str());
		else if (a == "--inflight") opt.inflight = atoi(v.c_str());
		else if (a == "--protocol") opt.protocol = atoi(v.c_str());
		else if (a == "--outstanding") opt.outstanding = atoi(v.c_str());
		else if (a == "--window") opt.window = atoi(v.c_str());
		else if (a == "--threads") opt.threads = atoi(v.c_str());
		else if (a == "--broker-pid") opt.broker_pid = atoi(v.c_str());
		else if (a == "--retained") opt.retained = atoi(v.c_str());
		else if (a == "--topic") opt.topic = v;
		else if (a == "--filter") opt.filter = v;
		else usage();
	}
	if (opt.qos < 0 || opt.qos > 2 || opt.pubs < 1 || opt.subs < 0 || opt.threads < 1 ||
		(opt.protocol != 4 && opt.protocol != 5)) {
		usage();
	}
}

void raise_fd_limit()
{
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

// Runs the workers over `conns` until phase becomes done.
struct Pool {
	std::vector<std::unique_ptr<Worker>> workers;
	std::vector<std::thread> threads;

	void start(std::vector<std::unique_ptr<Conn>> &conns, int nthreads)
	{
		for (int t = 0; t < nthreads; t++) {
			workers.push_back(std::make_unique<Worker>());
		}
		for (size_t i = 0; i < conns.size(); i++) {
			workers[i % workers.size()]->conns.push_back(conns[i].get());
		}
		for (auto &w : workers) {
			threads.emplace_back(worker_main, w.get());
		}
	}
	void stop()
	{
		phase = Phase::done;
		for (auto &t : threads) {
			t.join();
		}
	}
};

int run_flow()
{
	expected = std::make_unique<std::atomic<uint32_t>[]>(size_t(std::max(1, opt.subs)) * opt.pubs);
	sent_by = std::make_unique<std::atomic<uint32_t>[]>(size_t(opt.pubs));
	std::vector<std::unique_ptr<Conn>> conns;
	std::string tag = std::to_string(getpid());
	for (int s = 0; s < opt.subs; s++) {
		auto c = std::make_unique<Conn>();
		c->role = Role::subscriber;
		c->index = s;
		c->filter = opt.topic.empty() ? opt.filter : opt.topic;
		if (open_conn(*c) < 0) {
			perror("connect");
			return 2;
		}
		queue_connect(*c, "lg-sub-" + std::to_string(s) + "-" + tag);
		conns.push_back(std::move(c));
	}
	for (int p = 0; p < opt.pubs; p++) {
		auto c = std::make_unique<Conn>();
		c->role = Role::publisher;
		c->index = p;
		c->topic = opt.topic.empty() ? "bench/" + std::to_string(p) : opt.topic;
		if (open_conn(*c) < 0) {
			perror("connect");
			return 2;
		}
		queue_connect(*c, "lg-pub-" + std::to_string(p) + "-" + tag);
		conns.push_back(std::move(c));
	}
	Pool pool;
	pool.start(conns, opt.threads);
	bool ready = wait_until(30, [] { return connacks.load() == opt.subs + opt.pubs && subacks.load() == opt.subs; });
	if (!ready) {
		pool.stop();
		fprintf(stderr, "Error: clients did not connect and subscribe in time (%ld CONNACK, %ld SUBACK)\n",
				connacks.load(), subacks.load());
		return 2;
	}
	double cpu0 = broker_cpu_seconds();
	double t0 = now_s();
	phase = Phase::running;
	std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
	phase = Phase::draining;
	double t_stop = now_s();
	uint64_t want = 0;
	auto total_sent = [] {
		uint64_t n = 0;
		for (int p = 0; p < opt.pubs; p++) {
			n += sent_by[size_t(p)].load();
		}
		return n;
	};
	// Let in-flight messages arrive; stop early once everything expected is in.
	uint64_t last = delivered.load();
	double last_change = now_s();
	while (now_s() - t_stop < 10) {
		want = total_sent() * uint64_t(opt.subs);
		uint64_t d = delivered.load() + gaps.load();
		if (d >= want && (opt.qos == 0 || outstanding_total.load() == 0)) {
			break;
		}
		if (d != last) {
			last = d;
			last_change = now_s();
		} else if (now_s() - last_change > 1.0) {
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	double t1 = now_s();
	double cpu1 = broker_cpu_seconds();
	pool.stop();

	uint64_t sent = total_sent();
	want = sent * uint64_t(opt.subs);
	uint64_t got = delivered.load();
	uint64_t lost = want > got ? want - got : 0;
	double cpu = cpu1 - cpu0;
	double elapsed = t1 - t0;
	printf("{\"scenario\":\"%s\",\"qos\":%d,\"pubs\":%d,\"subs\":%d,\"sent\":%llu,\"delivered\":%llu,"
		   "\"lost\":%llu,\"duplicates\":%llu,\"seconds\":%.3f,\"delivered_per_s\":%.0f,"
		   "\"broker_cpu_s\":%.3f,\"cpu_s_per_million\":%.4f,\"errors\":%ld",
		   opt.scenario.c_str(), opt.qos, opt.pubs, opt.subs, (unsigned long long)sent, (unsigned long long)got,
		   (unsigned long long)lost, (unsigned long long)duplicates.load(), elapsed, double(got) / elapsed, cpu,
		   got ? cpu / (double(got) / 1e6) : 0.0, errors.load());
	if (!latencies_ns.empty()) {
		std::sort(latencies_ns.begin(), latencies_ns.end());
		auto pct = [](double q) {
			size_t i = std::min(latencies_ns.size() - 1, size_t(q * double(latencies_ns.size())));
			return double(latencies_ns[i]) / 1000.0;
		};
		printf(",\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f", pct(0.5), pct(0.99), pct(0.999));
	}
	printf("}\n");
	return 0;
}

int run_connections()
{
	std::vector<std::unique_ptr<Conn>> conns;
	std::string tag = std::to_string(getpid());
	long rss0 = broker_rss_kb();
	double t0 = now_s();
	for (int i = 0; i < opt.clients; i++) {
		auto c = std::make_unique<Conn>();
		c->role = Role::idle;
		c->index = i;
		if (open_conn(*c) < 0) {
			perror("connect");
			break;
		}
		queue_connect(*c, "lg-idle-" + std::to_string(i) + "-" + tag);
		conns.push_back(std::move(c));
	}
	Pool pool;
	pool.start(conns, opt.threads);
	long want = long(conns.size());
	bool ok = wait_until(60, [want] { return connacks.load() >= want; });
	double t1 = now_s();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	long rss1 = broker_rss_kb();
	pool.stop();
	double secs = t1 - t0;
	printf("{\"scenario\":\"connections\",\"clients\":%ld,\"connected\":%ld,\"seconds\":%.3f,"
		   "\"connects_per_s\":%.0f,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,\"kb_per_connection\":%.2f,"
		   "\"complete\":%s,\"errors\":%ld}\n",
		   want, connacks.load(), secs, double(connacks.load()) / secs, rss0, rss1,
		   connacks.load() ? double(rss1 - rss0) / double(connacks.load()) : 0.0, ok ? "true" : "false",
		   errors.load());
	return ok ? 0 : 2;
}


/* Connect storm: `clients` connection attempts, at most `inflight` of them between connect() and
 * CONNACK at any time; each thread keeps its share of the window full. A listen queue that
 * overflows shows as SYN retransmits, i.e. handshakes of a second or more. */
struct StormConn {
	int fd = -1;
	uint64_t started_ns = 0;
	int index = 0;
	bool sent = false;
	uint8_t in[8];
	size_t in_len = 0;
};

void storm_worker(int thread, int share, int window, std::vector<uint32_t> *handshakes_us, std::atomic<long> *failed)
{
	int ep = epoll_create1(0);
	std::vector<std::unique_ptr<StormConn>> conns;
	conns.reserve(size_t(share));
	std::string tag = std::to_string(getpid()) + "-" + std::to_string(thread) + "-";
	int started = 0, in_flight = 0, finished = 0;
	auto open_next = [&]() {
		auto c = std::make_unique<StormConn>();
		Conn tmp;
		c->started_ns = now_ns();
		c->index = started;
		if (open_conn(tmp) < 0) {
			(*failed)++;
			finished++;
			started++;
			return;
		}
		c->fd = tmp.fd;
		epoll_event ev{};
		ev.events = EPOLLIN | EPOLLOUT;
		ev.data.ptr = c.get();
		epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
		conns.push_back(std::move(c));
		started++;
		in_flight++;
	};
	epoll_event events[512];
	while (finished < share) {
		while (in_flight < window && started < share) {
			open_next();
		}
		int n = epoll_wait(ep, events, 512, 100);
		for (int i = 0; i < n; i++) {
			StormConn *c = static_cast<StormConn *>(events[i].data.ptr);
			if (c->fd < 0) {
				continue;
			}
			if (events[i].events & (EPOLLERR | EPOLLHUP)) {
				(*failed)++;
				epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
				close(c->fd);
				c->fd = -1;
				in_flight--;
				finished++;
				continue;
			}
			if (!c->sent && (events[i].events & EPOLLOUT)) {
				Conn tmp;
				queue_connect(tmp, "lg-storm-" + tag + std::to_string(c->index));
				if (send(c->fd, tmp.out.data(), tmp.out.size(), MSG_NOSIGNAL) == ssize_t(tmp.out.size())) {
					c->sent = true;
					epoll_event ev{};
					ev.events = EPOLLIN;
					ev.data.ptr = c;
					epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
				}
			}
			if (events[i].events & EPOLLIN) {
				ssize_t got = recv(c->fd, c->in + c->in_len, sizeof(c->in) - c->in_len, 0);
				if (got <= 0) {
					if (got < 0 && errno == EAGAIN) {
						continue;
					}
					(*failed)++;
				} else {
					c->in_len += size_t(got);
					if (c->in_len < 4) {
						continue;
					}
					if (c->in[0] == 0x20 && c->in[3] == 0) {
						handshakes_us->push_back(uint32_t((now_ns() - c->started_ns) / 1000));
						connacks++;
					} else {
						(*failed)++;
					}
				}
				/* Done with this one: it stays open (idle) until the run ends, as a real storm's
				 * clients would. */
				epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
				in_flight--;
				finished++;
			}
		}
	}
	for (auto &c : conns) {
		if (c->fd >= 0) {
			close(c->fd);
		}
	}
	close(ep);
}

int run_storm()
{
	int threads = std::max(1, opt.threads);
	int window = std::max(1, opt.inflight / threads);
	std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(threads));
	std::atomic<long> failed{0};
	std::vector<std::thread> ts;
	double cpu0 = broker_cpu_seconds();
	double t0 = now_s();
	for (int t = 0; t < threads; t++) {
		int share = opt.clients / threads + (t < opt.clients % threads ? 1 : 0);
		ts.emplace_back(storm_worker, t, share, window, &lat[size_t(t)], &failed);
	}
	for (auto &t : ts) {
		t.join();
	}
	double secs = now_s() - t0;
	double cpu = broker_cpu_seconds() - cpu0;
	std::vector<uint32_t> all;
	for (auto &v : lat) {
		all.insert(all.end(), v.begin(), v.end());
	}
	std::sort(all.begin(), all.end());
	auto pct = [&all](double q) {
		if (all.empty()) {
			return 0.0;
		}
		size_t i = std::min(all.size() - 1, size_t(q * double(all.size())));
		return double(all[i]) / 1000.0;
	};
	printf("{\"scenario\":\"storm\",\"clients\":%d,\"inflight\":%d,\"connected\":%zu,\"failed\":%ld,"
		   "\"seconds\":%.3f,\"connects_per_s\":%.0f,\"broker_cpu_s\":%.3f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,"
		   "\"max_ms\":%.2f}\n",
		   opt.clients, window * threads, all.size(), failed.load(), secs, double(all.size()) / secs, cpu,
		   pct(0.5), pct(0.99), pct(1.0));
	return failed.load() == 0 && all.size() == size_t(opt.clients) ? 0 : 2;
}

int run_retained()
{
	std::string tag = std::to_string(getpid());
	std::vector<std::unique_ptr<Conn>> conns;
	auto pub = std::make_unique<Conn>();
	pub->role = Role::retain_publisher;
	if (open_conn(*pub) < 0) {
		perror("connect");
		return 2;
	}
	queue_connect(*pub, "lg-retain-" + tag);
	conns.push_back(std::move(pub));
	for (int s = 0; s < opt.subs; s++) {
		auto c = std::make_unique<Conn>();
		c->role = Role::retain_subscriber;
		c->index = s;
		c->filter = "bench/+/x/" + std::to_string(s) + "/#";
		conns.push_back(std::move(c));
	}
	// Store the retained set first.
	std::vector<std::unique_ptr<Conn>> first;
	first.push_back(std::move(conns[0]));
	Pool pool1;
	double cpu0 = broker_cpu_seconds();
	double t0 = now_s();
	phase = Phase::running;
	pool1.start(first, 1);
	bool stored = wait_until(60, [] { return pingresps.load() >= 1; });
	double t_store = now_s() - t0;
	double cpu_store = broker_cpu_seconds() - cpu0;
	pool1.stop();
	if (!stored) {
		fprintf(stderr, "Error: broker did not take the retained set in time\n");
		return 2;
	}
	// Then subscribe everybody at once and time the SUBACKs and the retained deliveries.
	phase = Phase::connecting;
	connacks = 0;
	std::vector<std::unique_ptr<Conn>> subs;
	for (int s = 0; s < opt.subs; s++) {
		auto &c = conns[size_t(s) + 1];
		if (open_conn(*c) < 0) {
			perror("connect");
			return 2;
		}
		queue_connect(*c, "lg-rsub-" + std::to_string(s) + "-" + tag);
		subs.push_back(std::move(c));
	}
	double cpu1 = broker_cpu_seconds();
	double t1 = now_s();
	Pool pool2;
	pool2.start(subs, opt.threads);
	long nsubs = opt.subs;
	bool subacked = wait_until(60, [nsubs] { return subacks.load() >= nsubs; });
	double t_suback = now_s() - t1;
	uint64_t expect = uint64_t(opt.retained) / 1000 * uint64_t(std::min(opt.subs, 1000));
	bool all = wait_until(60, [expect] { return retained_received.load() >= expect; });
	double t_all = now_s() - t1;
	double cpu_sub = broker_cpu_seconds() - cpu1;
	pool2.stop();
	printf("{\"scenario\":\"retained\",\"retained\":%d,\"subs\":%d,\"store_seconds\":%.3f,\"store_cpu_s\":%.3f,"
		   "\"suback_seconds\":%.3f,\"delivery_seconds\":%.3f,\"retained_delivered\":%llu,\"expected\":%llu,"
		   "\"subscribe_cpu_s\":%.3f,\"complete\":%s,\"errors\":%ld}\n",
		   opt.retained, opt.subs, t_store, cpu_store, t_suback, t_all,
		   (unsigned long long)retained_received.load(), (unsigned long long)expect, cpu_sub,
		   (subacked && all) ? "true" : "false", errors.load());
	return (subacked && all) ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
	parse_args(argc, argv);
	raise_fd_limit();
	if (opt.scenario == "connections") {
		return run_connections();
	}
	if (opt.scenario == "storm") {
		return run_storm();
	}
	if (opt.scenario == "retained") {
		return run_retained();
	}
	return run_flow();
}
