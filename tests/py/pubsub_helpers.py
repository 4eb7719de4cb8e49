"""paho-mqtt helpers for the message-flow tests: connected clients that record what they receive,
and blocking subscribe/publish calls with time limits."""

import queue
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.subscribeoptions import SubscribeOptions

TIMEOUT = 5.0


class Peer:
    """A paho client running its own network thread."""

    def __init__(self, port, client_id, protocol=mqtt.MQTTv311, clean=True, connect_props=None,
                 session_expiry=None):
        self.protocol = protocol
        if protocol == mqtt.MQTTv5:
            self.c = mqtt.Client(client_id=client_id, protocol=protocol)
        else:
            self.c = mqtt.Client(client_id=client_id, protocol=protocol, clean_session=clean)
        self.messages = queue.Queue()
        self.subacks = {}
        self.unsubacks = {}
        self._acks = threading.Condition()
        self.connected = threading.Event()
        self.connack = None
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_connect = self._on_connect
        self.c.on_subscribe = self._on_subscribe
        self.c.on_unsubscribe = self._on_unsubscribe
        self.port = port
        self.clean = clean
        self.connect_props = connect_props
        self.session_expiry = session_expiry

    def _on_connect(self, c, u, flags, rc, props=None):
        self.connack = (flags, rc)
        self.connected.set()

    def _on_subscribe(self, c, u, mid, granted, props=None):
        with self._acks:
            self.subacks[mid] = [getattr(g, "value", g) for g in granted]
            self._acks.notify_all()

    def _on_unsubscribe(self, c, u, mid, props=None, reasons=None):
        with self._acks:
            if isinstance(reasons, list):
                self.unsubacks[mid] = [getattr(r, "value", r) for r in reasons]
            else:
                self.unsubacks[mid] = [getattr(reasons, "value", reasons)] if reasons is not None else []
            self._acks.notify_all()

    def start(self):
        if self.protocol == mqtt.MQTTv5:
            props = self.connect_props
            if self.session_expiry is not None:
                props = props or Properties(PacketTypes.CONNECT)
                props.SessionExpiryInterval = self.session_expiry
            self.c.connect("127.0.0.1", self.port, keepalive=60, clean_start=self.clean, properties=props)
        else:
            self.c.connect("127.0.0.1", self.port, keepalive=60)
        self.c.loop_start()
        assert self.connected.wait(TIMEOUT), "no CONNACK"
        return self

    def _wait_ack(self, table, mid):
        deadline = time.monotonic() + TIMEOUT
        with self._acks:
            while mid not in table:
                left = deadline - time.monotonic()
                assert left > 0, "no acknowledgement for mid %d" % mid
                self._acks.wait(left)
            return table[mid]

    def subscribe(self, topic, qos=0, options=None, props=None):
        """Granted QoS / reason codes of the SUBACK."""
        if self.protocol == mqtt.MQTTv5:
            opts = options or SubscribeOptions(qos=qos)
            rc, mid = self.c.subscribe(topic, options=opts, properties=props)
        else:
            rc, mid = self.c.subscribe(topic, qos)
        assert rc == mqtt.MQTT_ERR_SUCCESS
        return self._wait_ack(self.subacks, mid)

    def unsubscribe(self, topic):
        rc, mid = self.c.unsubscribe(topic)
        assert rc == mqtt.MQTT_ERR_SUCCESS
        return self._wait_ack(self.unsubacks, mid)

    def publish(self, topic, payload, qos=0, retain=False, props=None):
        info = self.c.publish(topic, payload, qos=qos, retain=retain, properties=props)
        info.wait_for_publish(TIMEOUT)
        assert info.is_published(), "publish of %s not acknowledged" % topic
        return info

    def get(self, timeout=TIMEOUT):
        return self.messages.get(timeout=timeout)

    def expect_none(self, wait=0.5):
        try:
            m = self.messages.get(timeout=wait)
        except queue.Empty:
            return
        raise AssertionError("unexpected message on %s: %r" % (m.topic, m.payload))

    def drain(self, count, timeout=TIMEOUT):
        return [self.get(timeout) for _ in range(count)]

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


class Peers:
    """Creates peers against one broker and stops them all at the end."""

    def __init__(self, port):
        self.port = port
        self.all = []

    def __call__(self, client_id, **kwargs):
        p = Peer(self.port, client_id, **kwargs).start()
        self.all.append(p)
        return p

    def close(self):
        for p in self.all:
            try:
                p.stop()
            except Exception:
                pass
