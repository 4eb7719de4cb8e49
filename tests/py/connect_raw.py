"""Byte-exact MQTT helpers for connection tests: paho will not send malformed CONNECTs, so these
build them by hand and read back what the broker answers."""

import socket
import struct
import time


def varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def mqtt_str(s):
    if isinstance(s, str):
        s = s.encode()
    return struct.pack("!H", len(s)) + s


def packet(cmd, body):
    return bytes([cmd]) + varint(len(body)) + body


def prop_block(props=b""):
    return varint(len(props)) + props


def connect(client_id="", proto_name="MQTT", version=4, clean=True, keepalive=60, will=None,
            username=None, password=None, props=None, will_props=b"", flags=None, header=0x10,
            tail=b""):
    """CONNECT packet. `will` = (topic, payload, qos, retain). `flags` overrides the connect flags."""
    f = 0
    if clean:
        f |= 0x02
    if will is not None:
        f |= 0x04 | (will[2] << 3) | (0x20 if will[3] else 0)
    if password is not None:
        f |= 0x40
    if username is not None:
        f |= 0x80
    if flags is not None:
        f = flags
    body = mqtt_str(proto_name) + bytes([version, f]) + struct.pack("!H", keepalive)
    if (version & 0x7F) == 5:
        body += prop_block(props or b"")
    body += mqtt_str(client_id)
    if will is not None:
        if (version & 0x7F) == 5:
            body += prop_block(will_props)
        body += mqtt_str(will[0]) + mqtt_str(will[1])
    if username is not None:
        body += mqtt_str(username)
    if password is not None:
        body += mqtt_str(password)
    body += tail
    return packet(header, body)


def prop_u32(ident, value):
    return bytes([ident]) + struct.pack("!I", value)


def prop_u16(ident, value):
    return bytes([ident]) + struct.pack("!H", value)


def prop_str(ident, value):
    return bytes([ident]) + mqtt_str(value)


class Raw:
    """A raw TCP connection to the broker."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_packet(self, timeout=5.0):
        """(command byte, body) of the next packet; EOFError when the broker closed the connection;
        socket.timeout when nothing arrives."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 2:
                mult, length, i = 1, 0, 1
                complete = False
                while i < len(self.buf) and i <= 4:
                    b = self.buf[i]
                    length += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        complete = True
                        break
                if complete and len(self.buf) >= i + length:
                    cmd = self.buf[0]
                    body = self.buf[i:i + length]
                    self.buf = self.buf[i + length:]
                    return cmd, body
            self._fill(deadline)

    def closed(self, timeout=5.0):
        """True when the broker closes the connection (after any packets still in flight)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self._fill(deadline)
        except EOFError:
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def parse_props(data):
    """Decodes a property block body into {identifier: value} (user properties ignored)."""
    out = {}
    i = 0
    one = {1, 23, 25, 36, 37, 40, 41, 42}
    two = {19, 33, 34, 35}
    four = {2, 17, 24, 39}
    strings = {3, 8, 18, 21, 26, 28, 31}
    binary = {9, 22}
    while i < len(data):
        ident = data[i]
        i += 1
        if ident in one:
            out[ident] = data[i]
            i += 1
        elif ident in two:
            out[ident] = struct.unpack("!H", data[i:i + 2])[0]
            i += 2
        elif ident in four:
            out[ident] = struct.unpack("!I", data[i:i + 4])[0]
            i += 4
        elif ident in strings or ident in binary:
            n = struct.unpack("!H", data[i:i + 2])[0]
            v = data[i + 2:i + 2 + n]
            out[ident] = v.decode() if ident in strings else v
            i += 2 + n
        elif ident == 38:
            n = struct.unpack("!H", data[i:i + 2])[0]
            i += 2 + n
            n = struct.unpack("!H", data[i:i + 2])[0]
            i += 2 + n
        elif ident == 11:
            while data[i] & 0x80:
                i += 1
            i += 1
        else:
            raise ValueError("unknown property %d" % ident)
    return out


def read_block(body, pos):
    mult, length = 1, 0
    while True:
        b = body[pos]
        pos += 1
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return parse_props(body[pos:pos + length]), pos + length


def read_connack(raw, v5=False, timeout=5.0):
    """(session present, reason, properties) of the CONNACK the broker sends first."""
    cmd, body = raw.read_packet(timeout)
    assert cmd == 0x20, "expected CONNACK, got %02X" % cmd
    props = {}
    if v5 and len(body) > 2:
        props, _ = read_block(body, 2)
    return body[0], body[1], props


class Subscriber:
    """A paho v3.1.1 client that collects messages of one filter."""

    def __init__(self, port, topic, client_id="watcher"):
        import paho.mqtt.client as mqtt
        import threading
        self.messages = []
        self._subscribed = threading.Event()
        self._got = threading.Condition()
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.connect("127.0.0.1", port, keepalive=60)
        self.client.loop_start()
        self.client.subscribe(topic, 1)
        assert self._subscribed.wait(5), "SUBACK not received"

    def _on_message(self, client, userdata, msg):
        with self._got:
            self.messages.append((msg.topic, msg.payload))
            self._got.notify_all()

    def wait(self, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._got:
            while len(self.messages) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._got.wait(left)
        return True

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()



def subscribe(raw, topic, qos=1, v5=False, mid=1):
    """Sends SUBSCRIBE and returns the SUBACK body; also serves as a liveness check."""
    body = struct.pack("!H", mid) + (b"\x00" if v5 else b"") + mqtt_str(topic) + bytes([qos])
    raw.send(packet(0x82, body))
    cmd, ack = raw.read_packet()
    assert cmd == 0x90, "expected SUBACK, got %02X" % cmd
    return ack
