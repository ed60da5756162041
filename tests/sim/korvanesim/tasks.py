"""Server tasks that move through their states on a schedule the test controls."""

import heapq
import itertools
import threading
import time

from .inventory import ManagedObject
from .soapxml import SoapFault
from .values import Enum, MoRef, Obj, Typed, from_json

DEFAULT_STEPS = [
    {"state": "queued"},
    {"state": "running", "progress": 0, "after_ms": 5},
    {"state": "success", "after_ms": 10},
]

STATES = ("queued", "running", "success", "error")


def now_text(t=None):
    t = time.time() if t is None else t
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def check_steps(steps):
    if not isinstance(steps, list) or not steps:
        raise ValueError("steps must be a non-empty list")
    for s in steps:
        if not isinstance(s, dict) or s.get("state") not in STATES:
            raise ValueError("each step needs a state of %s: %r" % (", ".join(STATES), s))
    return steps


class Task:
    def __init__(self, mo, steps, on_success):
        self.mo = mo
        self.steps = list(steps)
        self.pos = 0
        self.on_success = on_success
        self.held = False
        self.gen = 0

    @property
    def info(self):
        return self.mo.props["info"]


class TaskEngine:
    def __init__(self, sim):
        self.sim = sim
        self.inv = sim.inv
        self.tasks = {}
        self.next_schedule = {}  # method name -> list of [steps, remaining count]
        self._heap = []
        self._seq = itertools.count()
        self._chain = itertools.count(1000)
        self._wake = threading.Condition(self.inv.lock)
        self._thread = threading.Thread(target=self._run, name="sim-tasks", daemon=True)
        self._thread.start()

    def schedule_next(self, method, steps, count=1):
        with self.inv.lock:
            self.next_schedule.setdefault(method, []).append([check_steps(steps), int(count)])

    def _take_schedule(self, method):
        lst = self.next_schedule.get(method) or self.next_schedule.get("*")
        if not lst:
            return DEFAULT_STEPS
        steps, count = lst[0]
        if count > 0:
            lst[0][1] -= 1
            if lst[0][1] == 0:
                lst.pop(0)
        return steps

    def start(self, call, method, entity=None, on_success=None, description_id=None):
        """Creates a task for a method call and returns its reference.
        `on_success` runs, under the inventory lock, when the task succeeds;
        its return value is the task's result and a SoapFault it raises
        makes the task fail with that fault."""
        with self.inv.lock:
            ref = MoRef("Task", self.inv.new_id("task"))
            ent = self.inv.find(entity) if entity is not None else None
            user = call.session.user if call is not None and call.session is not None else ""
            info = Obj("TaskInfo", key=ref.value, task=ref, name=method,
                       descriptionId=description_id or method,
                       entity=entity, entityName=ent.name if ent is not None else None,
                       state=Enum("TaskInfoState", "queued"), cancelled=False, cancelable=True,
                       error=None, result=None, progress=None,
                       reason=Obj("TaskReasonUser", userName=user),
                       queueTime=Typed("xsd:dateTime", now_text()), startTime=None, completeTime=None,
                       eventChainId=next(self._chain))
            mo = ManagedObject(ref, {"info": info})
            if call is not None and call.session is not None:
                mo.session = None  # tasks outlive the session that started them
            self.inv.add(mo)
            t = Task(mo, self._take_schedule(method), on_success)
            self.tasks[ref.value] = t
            self._apply(t)
            return ref

    def set_steps(self, task_id, steps):
        with self.inv.lock:
            t = self.tasks.get(task_id)
            if t is None:
                raise KeyError(task_id)
            t.steps = t.steps[:t.pos] + check_steps(steps)
            t.held = False
            self._push(t, 0)

    def advance(self, task_id):
        with self.inv.lock:
            t = self.tasks.get(task_id)
            if t is None:
                raise KeyError(task_id)
            t.held = False
            self._push(t, 0)

    def cancel(self, task_id):
        with self.inv.lock:
            t = self.tasks.get(task_id)
            if t is None:
                raise KeyError(task_id)
            st = t.info["state"].value
            if st in ("success", "error"):
                raise SoapFault("InvalidState", "task %s has already completed" % task_id)
            t.info["cancelled"] = True
            t.steps = t.steps[:t.pos] + [{"state": "error", "fault": {"type": "RequestCanceled",
                                                                      "message": "The task was canceled by a user."}}]
            t.held = False
            self._push(t, 0)

    def _push(self, t, delay_ms):
        t.gen += 1
        heapq.heappush(self._heap, (time.monotonic() + delay_ms / 1000.0, next(self._seq), t, t.gen))
        self._wake.notify_all()

    def _apply(self, t):
        """Applies the step at t.pos (lock held) and schedules the next."""
        step = t.steps[t.pos]
        info = t.info
        state = step["state"]
        now = now_text()
        if state == "running" and info.get("startTime") is None:
            info["startTime"] = Typed("xsd:dateTime", now)
        if "progress" in step:
            info["progress"] = int(step["progress"])
        if state == "success":
            result = from_json(step["result"]) if "result" in step else None
            if t.on_success is not None:
                try:
                    r = t.on_success()
                    if r is not None:
                        result = r
                except SoapFault as f:
                    state = "error"
                    info["error"] = f.localized()
            info["result"] = result
        elif state == "error":
            f = step.get("fault") or {"type": "SystemError", "message": "simulated task failure"}
            sf = SoapFault(f.get("type", "SystemError"), f.get("message", ""),
                           [(k, from_json(v)) for k, v in (f.get("fields") or {}).items()])
            info["error"] = sf.localized()
        if state in ("success", "error"):
            info["completeTime"] = Typed("xsd:dateTime", now)
            if info.get("startTime") is None:
                info["startTime"] = Typed("xsd:dateTime", now)
            info["cancelable"] = False
        info["state"] = Enum("TaskInfoState", state)
        self.inv.touch()
        if state in ("success", "error"):
            t.pos = len(t.steps)
            return
        t.pos += 1
        if t.pos >= len(t.steps):
            return
        if step.get("hold"):
            t.held = True
            return
        self._push(t, t.steps[t.pos].get("after_ms", 0))

    def _run(self):
        with self.inv.lock:
            while not self.sim.stopping:
                if not self._heap:
                    self._wake.wait(0.5)
                    continue
                due, _, t, gen = self._heap[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self._wake.wait(min(wait, 0.5))
                    continue
                heapq.heappop(self._heap)
                if gen != t.gen or t.held or t.pos >= len(t.steps):
                    continue
                self._apply(t)
