"""Black-box test of camera commands across a network blip: three headless programs ("--cli --grid
--api") with two simulated cameras each, one of whose links is made to drop (its veth end in the
bridge set down) for a few seconds inside the node time-out, and for longer than it. A Shoot or an
Engage Latch sent into the blip answers false within about a second naming the computer it missed, the
computer that comes back never acts on it late, no latch stays engaged anywhere, and the next Shoot is
taken by every computer; a double press names every camera of every computer that missed it.

The programs run in network namespaces made here (the plumbing of test_grid.py and test_transfer.py).
Without root or the ip tool the test reports itself skipped with the reason.

Usage: test_gridblip.py PATH_TO_Quillary6 [unittest arguments...]"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import test_grid
import test_transfer

CAMERAS_PER_NODE = 2
# Long enough that a blip of BLIP_S stays inside it; a pull of PULL_S outlasts it.
NODE_TIMEOUT_S = max(8, test_grid.NODE_TIMEOUT_S)
BLIP_S = 3.0
PULL_S = NODE_TIMEOUT_S + 4.0
# Hang guards only: each wait ends as soon as what it waits for has happened.
SETTLE_LIMIT_S = 120
# A command sent into a blip answers within about a second: the second every computer has to show it
# took it, scaled as the nodes' camera commands are under a sanitizer (qxgrid.timing_scale, set by
# test_transfer.TransferNode), and as much again for the cameras that took it and a loaded machine.
TIMING_SCALE = 3 if os.environ.get("QX_SANITIZE") else 1
ANSWER_LIMIT_S = 2.0 * TIMING_SCALE
# A computer whose link is back takes commands again once the connections given up in the blip stand
# again, each way; each program logs that moment (the node stays Ready through a blip inside the node
# time-out). After a pull longer than the node time-out the computers meet anew: Ready shows it.
BACK_LINE = "GRID node connection stands again: tcp://%s:"


class GridBlip(test_grid.GridDiscovery):
    test_nodes_find_each_other_and_survive_a_restart = None

    def add_node(self):
        node = test_transfer.TransferNode(self, len(self.nodes) + 1, 64 * 1024)
        node.set_options(nodeTimeout=NODE_TIMEOUT_S, networkTransferMode="None")
        self.nodes.append(node)
        return node

    def link(self, node, up):
        veth = "v" + node.netns.rsplit("-", 1)[1]
        test_grid.ip("-n", self.bridge, "link", "set", veth, "up" if up else "down")

    @staticmethod
    def photos_of(node):
        """The photos the node's own cameras took (no copies are made between the nodes here)."""
        return len(node.files())

    def ask_timed(self, node, msg_id, **fields):
        start = time.monotonic()
        answer = node.ask(msg_id, **fields)
        return answer, time.monotonic() - start

    @staticmethod
    def shots_of(node):
        """The Shoots the node's camera server was given."""
        return len(re.findall(r"camera request: Shoot$", node.log(), re.M))

    @staticmethod
    def connection_marks(a, c):
        """How often each of the two computers logged its connection to the other standing again."""
        return (a.log().count(BACK_LINE % c.address), c.log().count(BACK_LINE % a.address))

    def wait_connections_back(self, a, c, marks, what):
        """Both connections between a and c given up in a blip stand again, past the marks taken before it."""
        self.wait_for(lambda: all(now > then for now, then in zip(self.connection_marks(a, c), marks)),
                      SETTLE_LIMIT_S, "%s: the connections between the computers stand again" % what)
        # The figure: how long after the cable each one stood again, by the programs' log stamps.
        back = time.localtime(self.link_back_at)
        link_s = back.tm_hour * 3600 + back.tm_min * 60 + back.tm_sec + self.link_back_at % 1
        after = []
        for log, peer in ((a.log(), c), (c.log(), a)):
            stamps = re.findall(r"^\[(\d\d):(\d\d):(\d\d\.\d+) .*" + re.escape(BACK_LINE % peer.address), log, re.M)
            if stamps:
                h, m, sec = stamps[-1]
                after.append("%.2f" % ((int(h) * 3600 + int(m) * 60 + float(sec) - link_s) % 86400))
        print("%s: the connections stood again %s s after the cable" % (what, " and ".join(after)), file=sys.stderr)

    def latches_ended(self, nodes, latch):
        """No node holds the latch: each one that engaged it cancelled or released it since."""
        for n in nodes:
            log = n.log()
            engaged = log.rfind("engaging trigger latch: %d" % latch)
            ended = max(log.rfind("cancelling trigger latch: %d" % latch),
                        log.rfind("releasing trigger latch: %d" % latch))
            if engaged >= 0 and ended < engaged:
                return False
        return True

    def start_grid(self):
        nodes = [self.add_node() for _ in range(3)]
        test_transfer.start_with_cameras(self, nodes, CAMERAS_PER_NODE)
        return nodes

    def shoot_all_taken(self, a, nodes, what):
        """A Shoot of every camera answers true and every computer saves its photos of it."""
        before = [self.photos_of(n) for n in nodes]
        answer = a.ask("Shoot", CameraSelection="All")
        self.assertTrue(answer["msg_result"], "%s: %s" % (what, answer))
        self.wait_for(lambda: all(self.photos_of(n) >= before[i] + CAMERAS_PER_NODE for i, n in enumerate(nodes)),
                      SETTLE_LIMIT_S, "%s: the photos of the Shoot" % what)

    def during_pull(self, victim, seconds, after, act):
        """Runs act `after` seconds into a pull of the victim's link of that length; the link is back after
        it. Half a second in, the connection to the victim still stands and takes the command; later on
        the connection is given up and takes nothing."""
        self.link(victim, False)
        try:
            time.sleep(after)
            result = act()
            rest = seconds - after - result[1]
            if rest > 0:
                time.sleep(rest)
        finally:
            self.link(victim, True)
            self.link_back_at = time.time()
        return result

    def test_commands_sent_into_a_blip_never_act_late_and_leave_no_latch(self):
        nodes = self.start_grid()
        a, b, c = nodes
        self.shoot_all_taken(a, nodes, "before the blips")
        label = "GRID node " + c.address

        # A Shoot half a second into a blip: false within about a second, naming the computer it missed;
        # that computer never fires for it.
        c_shots = self.shots_of(c)
        marks = self.connection_marks(a, c)
        answer, took = self.during_pull(c, BLIP_S, 0.5, lambda: self.ask_timed(a, "Shoot", CameraSelection="All"))
        self.assertFalse(answer["msg_result"], answer)
        self.assertIn(label, answer.get("msg_error", ""), answer)
        self.assertLess(took, ANSWER_LIMIT_S, "the Shoot into the blip answered late")
        # What the blip held is given up with its connection, or comes and is dropped there.
        for n in nodes:
            self.wait_ready(n, [o for o in nodes if o is not n])
        self.wait_connections_back(a, c, marks, "after the blip")
        # The computer whose link is back takes the next Shoot. A computer handles its peer's requests
        # in order: one the blip held would have reached its cameras before this one.
        self.shoot_all_taken(a, nodes, "after the blip")
        self.assertEqual(self.shots_of(c), c_shots + 1, "the returning computer fired late")

        # An Engage one second into a blip (and one into a pull longer than the node time-out): false,
        # naming the computer; no latch stays engaged on any computer, so the next Shoot fires all.
        for length, after, latch in ((BLIP_S, 0.5, 7), (BLIP_S, 1.5, 8), (PULL_S, 1.5, 9)):
            marks = self.connection_marks(a, c)
            answer, took = self.during_pull(
                c, length, after,
                lambda: self.ask_timed(a, "EngageLatch", CameraSelection="All", CameraLatchIndex=latch))
            self.assertFalse(answer["msg_result"], answer)
            self.assertIn(label, answer.get("msg_error", ""), answer)
            self.assertLess(took, ANSWER_LIMIT_S, "the Engage into the blip answered late")
            for n in nodes:
                self.wait_ready(n, [o for o in nodes if o is not n])
            if length < NODE_TIMEOUT_S:
                self.wait_connections_back(a, c, marks, "after the Engage into a blip")
            self.wait_for(lambda: self.latches_ended(nodes, latch), SETTLE_LIMIT_S,
                          "latch %d cancelled on every computer" % latch)
            self.shoot_all_taken(a, nodes, "after the Engage into a %.0f s pull" % length)

        # An orderly stop of each computer leaves nothing of the grid unfreed.
        for n in nodes:
            n.proc.send_signal(signal.SIGTERM)
        for n in nodes:
            n.proc.wait(timeout=test_grid.EXIT_LIMIT_S)
            self.assertNotIn("memory leak", n.log(), "node %d" % n.index)

    def test_a_double_press_names_every_camera_it_missed(self):
        nodes = self.start_grid()
        a = nodes[0]
        self.shoot_all_taken(a, nodes, "before the double press")
        request = '{"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"}'
        presses = []
        for _ in range(2):
            presses.append(subprocess.Popen(
                ["ip", "netns", "exec", a.netns, sys.executable, "-c", test_transfer.CLIENT, a.api, request],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            time.sleep(0.05)
        answers = []
        for p in presses:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            answers.append(out)
        missed = [text for text in answers if '"msg_result": false' in text]
        self.assertTrue(missed, "the two presses 50 ms apart did not meet: %s" % answers)
        for text in missed:
            named = {n.index for n in nodes if ("[N%d" % n.index) in text or ("N%d" % n.index) in text}
            self.assertEqual(named, {1, 2, 3}, text)

    def test_a_shoot_to_a_computer_that_stops_answers_naming_it(self):
        """A computer killed right after it took a Shoot, or stopped in order as the Shoot reaches it:
        the Shoot answers false within about a second, naming the computer and why."""
        nodes = self.start_grid()
        a, b, c = nodes
        label = "GRID node " + c.address
        request = '{"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"}'
        ready = "SELECT COUNT(*) FROM cameras WHERE status = 'Ready'"
        # The stop must meet the Shoot: the computer is held (SIGSTOP) the moment its log shows it took
        # the Shoot, or a moment after the Shoot was sent, before it could read it; a try the computer
        # answered first (true: its cameras took the Shoot before the stop) is repeated.
        # A computer stopping in order answers what it read before its grid closed ("it is stopping");
        # one it read no more is named by its closed connection.
        for how, sig, held_after_shoot, why in (
                ("killed", signal.SIGKILL, True, ("its connection closed",)),
                ("stopped", signal.SIGTERM, False, ("it is stopping", "its connection closed"))):
            met, answers = None, []
            for _ in range(5):
                self.shoot_all_taken(a, nodes, "before the computer is %s" % how)
                shots = self.shots_of(c)
                if not held_after_shoot:
                    c.proc.send_signal(signal.SIGSTOP)
                press = subprocess.Popen(
                    ["ip", "netns", "exec", a.netns, sys.executable, "-c", test_transfer.CLIENT, a.api, request],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + SETTLE_LIMIT_S
                if held_after_shoot:
                    while self.shots_of(c) == shots and press.poll() is None:
                        self.assertLess(time.monotonic(), deadline, "%s: the computer takes the Shoot" % how)
                        time.sleep(0.005)
                    time.sleep(0.1)  # its ping's answer on its way: shown taken, as in a studio's kill
                    c.proc.send_signal(signal.SIGSTOP)
                else:
                    # The Shoot waits in the held computer's connection.
                    while "camera request: Shoot" not in a.log()[-20000:] and press.poll() is None and \
                            time.monotonic() < deadline:
                        time.sleep(0.005)
                    time.sleep(0.1)
                c.proc.send_signal(sig)
                c.proc.send_signal(signal.SIGCONT)
                stopped_at = time.monotonic()
                out, err = press.communicate(timeout=SETTLE_LIMIT_S)
                took = time.monotonic() - stopped_at
                self.assertEqual(press.returncode, 0, err)
                c.proc.wait(timeout=test_grid.EXIT_LIMIT_S)
                answer = json.loads(out)
                answers.append(answer)
                if not answer["msg_result"] and label in answer.get("msg_error", ""):
                    met = (answer, took)
                c.start()
                c.add_cameras("N%d" % c.index, CAMERAS_PER_NODE)
                for n in nodes:
                    self.wait_ready(n, [o for o in nodes if o is not n])
                self.wait_for(lambda: all(n.query(ready) == [(len(nodes) * CAMERAS_PER_NODE,)] for n in nodes),
                              SETTLE_LIMIT_S, "%s: the cameras are Ready again" % how)
                if met:
                    break
            self.assertIsNotNone(met, "%s: the computer answered every Shoot before it stopped: %s" % (how, answers))
            answer, took = met
            print("%s: the Shoot answered %.2f s after the stop: %s" % (how, took, answer["msg_error"]), file=sys.stderr)
            self.assertTrue(any(w in answer["msg_error"] for w in why), answer)
            self.assertLess(took, ANSWER_LIMIT_S, "%s: the Shoot answered late: %s" % (how, answer))

if __name__ == "__main__":
    test_grid.PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
