#!/usr/bin/env python3
"""The book page and the contact dialog as a person uses them, with the
driver of phone_person.py: add a contact through the dialog, find it on the
Contacts tab, call it from the book against a sipp UAS; delete the picked
recent call while another call ends under the open Recent tab.

    book_person.py SCENARIO --exe VelmoraPhone.exe --work DIR [--display N]
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_person as pp  # noqa: E402


def book_key(width, height):
    """Centre of the phone page's book key (left of Options), in DIPs."""
    items = pp.phone_items(width, height)
    aw = width - 24
    s = min(aw, 600.0)
    ah = height - 24
    if ah < s * 1.246 + 144:
        s = max((ah - 144) / 1.246, s * 0.3)
    R = lambda v: float(int(v + 0.5))
    g, k = R(s * 0.012), R(s * 0.115)
    x, y = items["options"]
    return x - k - 2 * g, y


def book_places(width, height):
    """Centres of the book page's controls for a client of width x height pixels at 96 DPI."""
    x, right, y = 12, width - 12, 12
    w = right - x
    tab = (w - 8) // 2
    y2 = y + 42
    list_top = y2 + 48
    return {
        "action": (right - 65, y + 17),
        "recent": (x + tab // 2, y2 + 20),
        "contacts": (right - tab // 2, y2 + 20),
        "row0": (x + 120, list_top + 12),
    }


def dialog_window(desk, title):
    return pp.wait_for("the dialog '%s'" % title, lambda: (desk.visible_windows(title) or [None])[0], 20)


def scenario_book_contacts(desk):
    sipp_port = pp.free_port()
    desk.peer_to_peer_phone()
    messages = os.path.join(desk.work, "book-messages.log")
    sipp = pp.Peer("sipp", ["sipp", "-sf", os.path.join(pp.HERE, "dial_answer_uas.xml"), "-i", "127.0.0.1", "-p",
                            str(sipp_port), "-m", "1", "-timeout", "90", "-nostdin", "-trace_msg",
                            "-message_file", messages], os.path.join(desk.work, "sipp-book.log"))
    desk.peers.append(sipp)
    desk.launch()
    window = desk.main_window()
    _, _, width, height = desk.geometry(window)
    desk.wait_text(window, r"peer to peer", "book-ready")
    bx, by = book_key(width, height)
    desk.click(window, bx, by)
    desk.wait_text(window, r"No calls yet", "book-recent")
    places = book_places(width, height)
    desk.click(window, *places["contacts"])
    desk.wait_text(window, r"No contacts yet", "book-contacts-empty")

    desk.click(window, *places["action"])
    dialog = dialog_window(desk, "New contact")
    desk.focus(dialog)
    desk.type("Sipp Answer")
    desk.key("Tab")
    number = "77@127.0.0.1:%d" % sipp_port
    desk.type(number)
    desk.key("Return")
    pp.wait_for("the contact in contacts.txt", lambda: number in (desk.read_file("contacts.txt") or ""), 15)
    desk.wait_text(window, r"Sipp Answer", "book-contact-added")

    # A double click on the row puts the number into the dial string, without dialling.
    x, y = places["row0"]
    desk.xdotool("mousemove", "--window", window, x, y)
    desk.xdotool("click", "--repeat", 2, "--delay", 80, 1)
    desk.wait_text(window, r"0\.0\.1:%d" % sipp_port, "book-dial-string")
    if os.path.exists(messages) and "INVITE" in open(messages, errors="replace").read():
        raise pp.Failure("the book dialled by itself")
    items = pp.phone_items(width, height)
    desk.click(window, *items["call"])

    def invite():
        try:
            with open(messages, errors="replace") as f:
                return re.search(r"INVITE sip:77@127\.0\.0\.1:%d" % sipp_port, f.read())
        except OSError:
            return None

    pp.wait_for("the INVITE to the contact at sipp", invite, 30)
    desk.wait_text(window, r"Talking", "book-connected", timeout=30)
    desk.focus(window)
    desk.key("Escape")
    if sipp.wait(30) != 0:
        raise pp.Failure("sipp saw no orderly call (exit %s)" % sipp.proc.returncode)


def call_log_numbers(desk):
    return [line.split("\t")[0] for line in (desk.read_file("calllog.txt") or "").splitlines() if line]


def scenario_book_recent(desk):
    """Two calls in the log; while a third call ends under the open Recent
    tab, the row the user picked is the one deleted."""
    sipp_port = pp.free_port()
    desk.peer_to_peer_phone()
    now_ms = int(time.time() * 1000)
    desk.write_file("calllog.txt", ["2222\t\t0\t%d\t7\t" % (now_ms - 60000),
                                    "1111\t\t0\t%d\t5\t" % (now_ms - 120000)])
    sipp = pp.Peer("sipp", ["sipp", "-sf", os.path.join(pp.HERE, "book_hangup_uas.xml"), "-i", "127.0.0.1",
                            "-p", str(sipp_port), "-m", "1", "-timeout", "150", "-nostdin", "-trace_msg", "-message_file",
                            os.path.join(desk.work, "recent-messages.log")],
                   os.path.join(desk.work, "sipp-recent.log"))
    desk.peers.append(sipp)
    desk.launch()
    window = desk.main_window()
    _, _, width, height = desk.geometry(window)
    desk.wait_text(window, r"peer to peer", "recent-ready")
    items = pp.phone_items(width, height)
    desk.click(window, *items["3"])
    desk.focus(window)
    desk.type("333@127.0.0.1:%d" % sipp_port)
    desk.wait_text(window, r"0\.0\.1:%d" % sipp_port, "recent-typed")
    desk.click(window, *items["call"])
    desk.wait_text(window, r"Talking", "recent-talking", timeout=30)

    bx, by = book_key(width, height)
    desk.click(window, bx, by)
    desk.wait_text(window, r"2222.*1111", "recent-two")
    places = book_places(width, height)
    desk.click(window, *places["row0"])  # picks 2222, the newest row
    if call_log_numbers(desk) != ["2222", "1111"]:
        raise pp.Failure("the third call ended before the row was picked")
    if sipp.wait(75) != 0:
        raise pp.Failure("sipp saw no orderly hang-up (exit %s)" % sipp.proc.returncode)
    pp.wait_for("the third call in the log", lambda: call_log_numbers(desk)[:1] == ["3333"], 15)
    desk.wait_text(window, r"3333.*2222.*1111", "recent-three")
    desk.key("Delete")
    desk.wait_text(window, r"Delete from list", "recent-menu")
    desk.key("Up")
    desk.key("Return")
    pp.wait_for("the picked row deleted", lambda: call_log_numbers(desk) == ["3333", "1111"], 15)
    desk.wait_text(window, r"3333.*1111", "recent-deleted")


SCENARIOS = {"book_contacts": scenario_book_contacts, "book_recent": scenario_book_recent}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--display", type=int, default=91)
    parser.add_argument("--prefix")
    args = parser.parse_args()
    desk = pp.Desktop(args.exe, args.work, args.display, prefix=args.prefix)
    try:
        desk.start()
        SCENARIOS[args.scenario](desk)
    except pp.Failure as failure:
        pp.log("FAILED %s: %s (screenshots in %s)" % (args.scenario, failure, desk.shots))
        return 1
    finally:
        desk.stop()
    pp.log("PASSED %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
