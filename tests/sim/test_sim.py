#!/usr/bin/env python3
"""Tests of the Korvane server simulator, through its wire forms only.

Run one group: python3 test_sim.py Sessions
"""

import base64
import hashlib
import json
import os
import re
import ssl
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simclient import ET, Fault, SimProcess, find, find_all, local, ref, xsi_type  # noqa: E402

ADMIN = ("administrator@tarvik.local", "Sim-Admin-1!")
PC = ref("PropertyCollector", "propertyCollector")


def texts(el, name):
    return [e.text for e in el.iter() if local(e.tag) == name]


def objects(resp):
    rv = find(resp, "returnval")
    return [] if rv is None else find_all(rv, "objects")


def prop(obj_content, name):
    for p in find_all(obj_content, "propSet"):
        if find(p, "name").text == name:
            return find(p, "val")
    return None


class SimCase(unittest.TestCase):
    """One simulator per test class."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.control("clear")
        self.c = self.sim.client()
        self.c.login(*ADMIN)

    def tearDown(self):
        self.c.close()

    def wait_filter(self, obj_type, value, paths, c=None):
        c = c or self.c
        spec = "".join("<pathSet>%s</pathSet>" % p for p in paths)
        r = c.call("CreateFilter", PC + "<spec><propSet><type>%s</type>%s</propSet><objectSet>"
                   '<obj type="%s">%s</obj></objectSet></spec><partialUpdates>false</partialUpdates>'
                   % (obj_type, spec, obj_type, value))
        return find(r, "returnval").text

    def until_waits(self, pred):
        """Whether the number of blocked update waits meets pred within a
        generous bound (it returns as soon as it does)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if pred(self.sim.control("waiting")):
                return True
            time.sleep(0.02)
        return False

    def wait(self, version, max_wait=None, c=None):
        c = c or self.c
        opts = "" if max_wait is None else "<options><maxWaitSeconds>%d</maxWaitSeconds></options>" % max_wait
        v = "<version>%s</version>" % version if version else ""
        return find(c.call("WaitForUpdatesEx", PC + v + opts), "returnval")


class Sessions(SimCase):
    def test_start_line_and_start_time(self):
        info = self.sim.info
        self.assertEqual(info["host"], "127.0.0.1")
        self.assertRegex(info["thumbprint_sha1"], r"^([0-9A-F]{2}:){19}[0-9A-F]{2}$")
        self.assertRegex(info["thumbprint_sha256"], r"^([0-9A-F]{2}:){31}[0-9A-F]{2}$")
        der = ssl.PEM_cert_to_DER_cert(info["cert_pem"])
        want = ":".join("%02X" % b for b in hashlib.sha1(der).digest())
        self.assertEqual(info["thumbprint_sha1"], want)
        # The peer certificate is the one the start line names.
        c = self.sim.client()
        c.call("RetrieveServiceContent", ref("ServiceInstance", "ServiceInstance"))
        peer = c.conn.sock.getpeercert(binary_form=True)
        self.assertEqual(peer, der)
        # Start-up speed is a figure, not a pass/fail: a loaded machine may be slow.
        best = min(self._start_time() for _ in range(3))
        print("simulator start: %.2f s (best of 3)" % best, file=sys.stderr)
        self.assertLess(best, 60.0, "the simulator did not start")

    @staticmethod
    def _start_time():
        with SimProcess() as s:
            return s.start_seconds

    def test_service_content_without_login(self):
        c = self.sim.client()
        r = c.call("RetrieveServiceContent", ref("ServiceInstance", "ServiceInstance"))
        sc = find(r, "returnval")
        self.assertEqual(find(sc, "rootFolder").get("type"), "Folder")
        self.assertEqual(find(sc, "propertyCollector").text, "propertyCollector")
        self.assertEqual(find(sc, "sessionManager").text, "SessionManager")
        self.assertEqual(find(sc, "about", "apiType").text, "KorvaneHub")
        self.assertEqual(find(sc, "about", "apiVersion").text, "9.1.0.0")
        for m in ("viewManager", "searchIndex", "extensionManager", "ovfManager", "fileManager"):
            self.assertIsNotNone(find(sc, m), m)

    def test_about_control_overrides_fields_until_dropped(self):
        c = self.sim.client()
        try:
            self.assertEqual(self.sim.control("about", {"set": {"name": "Tarvik Korvane Server"}}),
                             {"name": "Tarvik Korvane Server"})
            r = c.call("RetrieveServiceContent", ref("ServiceInstance", "ServiceInstance"))
            self.assertEqual(find(find(r, "returnval"), "about", "name").text, "Tarvik Korvane Server")
            self.assertEqual(find(find(r, "returnval"), "about", "apiType").text, "KorvaneHub")
        finally:
            self.assertEqual(self.sim.control("about", {"set": {"name": None}}), {})
        r = c.call("RetrieveServiceContent", ref("ServiceInstance", "ServiceInstance"))
        self.assertEqual(find(find(r, "returnval"), "about", "name").text, "Korvane Server")

    def test_login_sets_cookie_and_session_is_needed(self):
        c = self.sim.client()
        with self.assertRaises(Fault) as e:
            c.call("RetrievePropertiesEx", PC + "<specSet></specSet><options></options>")
        self.assertEqual(e.exception.detail_type, "NotAuthenticated")
        self.assertEqual(e.exception.status, 500)
        r = c.login(*ADMIN)
        self.assertIn("tarvik_soap_session=", c.last_headers["Set-Cookie"])
        self.assertIn("Secure", c.last_headers["Set-Cookie"])
        self.assertEqual(find(r, "returnval", "userName").text, ADMIN[0])
        self.assertEqual(find(r, "returnval", "key").text, c.cookie)
        c.call("Logout", ref("SessionManager", "SessionManager"))
        with self.assertRaises(Fault) as e:
            c.call("Logout", ref("SessionManager", "SessionManager"))
        self.assertEqual(e.exception.detail_type, "NotAuthenticated")

    def test_current_session_is_the_callers(self):
        spec = ('<specSet><propSet><type>SessionManager</type><pathSet>currentSession</pathSet></propSet>'
                '<objectSet><obj type="SessionManager">SessionManager</obj></objectSet></specSet><options></options>')
        o = objects(self.c.call("RetrievePropertiesEx", PC + spec))[0]
        self.assertEqual(find(prop(o, "currentSession"), "key").text, self.c.cookie)
        other = self.sim.client()
        other.login("svc-zelc@tarvik.local", "Sim-Svc-1!")
        o = objects(other.call("RetrievePropertiesEx", PC + spec))[0]
        self.assertEqual(find(prop(o, "currentSession"), "userName").text, "svc-zelc@tarvik.local")

    def test_wrong_password_is_invalid_login(self):
        c = self.sim.client()
        with self.assertRaises(Fault) as e:
            c.login(ADMIN[0], "wrong")
        self.assertEqual(e.exception.detail_type, "InvalidLogin")
        self.assertEqual(e.exception.code, "ServerFaultCode")
        self.assertIsNone(c.cookie)

    def test_plain_http_and_session_header_cookie(self):
        c = self.sim.client(tls=False)
        c.login(*ADMIN)
        self.assertNotIn("Secure", c.last_headers["Set-Cookie"])
        key = c.cookie
        # The storage-policy client sends the session in the SOAP header.
        v = self.sim.client(tls=False, path="/vexo", ns="urn:vexo")
        r = v.call("VexoRetrieveServiceContent", ref("VexoServiceInstance", "ServiceInstance"),
                   header="<krSessionCookie>%s</krSessionCookie>" % key)
        self.assertEqual(find(r, "returnval", "profileManager").text, "ProfileManager")
        with self.assertRaises(Fault) as e:
            v.call("VexoRetrieveServiceContent", ref("VexoServiceInstance", "ServiceInstance"))
        self.assertEqual(e.exception.detail_type, "NotAuthenticated")

    def test_expired_sessions_give_not_authenticated(self):
        self.sim.control("sessions", {"expire": True})
        with self.assertRaises(Fault) as e:
            self.c.call("RetrievePropertiesEx", PC + "<specSet></specSet><options></options>")
        self.assertEqual(e.exception.detail_type, "NotAuthenticated")

    def test_version_document(self):
        st, data = self.sim.client().request("GET", "/sdk/zyvoServiceVersions.xml")
        self.assertEqual(st, 200)
        root = ET.fromstring(data)
        ns = find(root, "namespace")
        self.assertEqual(find(ns, "name").text, "urn:zyvo25")
        self.assertEqual(find(ns, "version").text, "9.1.0.0")
        self.sim.control("http_status", {"path": "/sdk/zyvoServiceVersions.xml", "status": 404})
        st, _ = self.sim.client().request("GET", "/sdk/zyvoServiceVersions.xml")
        self.assertEqual(st, 404)
        st, _ = self.sim.client().request("GET", "/sdk/zyvoServiceVersions.xml")
        self.assertEqual(st, 200)

    def test_malformed_request_is_a_client_fault(self):
        st, data = self.c.request("POST", "/sdk", b"<Envelope><Body><unclosed></Body>",
                                  {"Content-Type": "text/xml"})
        self.assertEqual(st, 500)
        self.assertIn(b"ClientFaultCode", data)


class Retrieval(SimCase):
    def test_ancestors_by_traversal(self):
        spec = ("<specSet><propSet><type>ManagedEntity</type><pathSet>name</pathSet><pathSet>parent</pathSet></propSet>"
                "<propSet><type>VirtualMachine</type><pathSet>parentVApp</pathSet></propSet>"
                '<objectSet><obj type="VirtualMachine">vm-41</obj><skip>false</skip>'
                '<selectSet xsi:type="TraversalSpec"><name>traverseParent</name><type>ManagedEntity</type>'
                "<path>parent</path><skip>false</skip><selectSet><name>traverseParent</name></selectSet></selectSet>"
                '<selectSet xsi:type="TraversalSpec"><type>VirtualMachine</type><path>parentVApp</path>'
                "<skip>false</skip><selectSet><name>traverseParent</name></selectSet></selectSet>"
                "</objectSet></specSet><options></options>")
        objs = objects(self.c.call("RetrievePropertiesEx", PC + spec))
        names = [prop(o, "name").text for o in objs]
        self.assertEqual(names, ["korvane-src", "infra", "vm", "dc1", "Datacenters"])
        self.assertEqual(xsi_type(prop(objs[0], "name")), "xsd:string")
        parent = prop(objs[0], "parent")
        self.assertEqual((parent.get("type"), xsi_type(parent)), ("Folder", "ManagedObjectReference"))
        self.assertIsNone(prop(objs[-1], "parent"))

    def test_folder_listing_skips_container_and_reads_subtypes(self):
        spec = ("<specSet><propSet><type>Folder</type><pathSet>name</pathSet><pathSet>childType</pathSet></propSet>"
                "<propSet><type>Network</type><pathSet>name</pathSet></propSet>"
                "<propSet><type>DistributedVirtualSwitch</type><pathSet>name</pathSet></propSet>"
                "<propSet><type>Datastore</type><pathSet>name</pathSet></propSet>"
                '<objectSet><obj type="Folder">%s</obj><skip>true</skip>'
                '<selectSet xsi:type="TraversalSpec"><type>Folder</type><path>childEntity</path><skip>false</skip>'
                "</selectSet></objectSet></specSet><options></options>")
        net = self.sim.control("lookup", {"path": "/dc1/network"}).split(":")[1]
        objs = objects(self.c.call("RetrievePropertiesEx", PC + spec % net))
        got = {(find(o, "obj").get("type"), prop(o, "name").text) for o in objs}
        self.assertEqual(got, {("Network", "VM Network"), ("TarvikDistributedVirtualSwitch", "dvs1"),
                               ("DistributedVirtualPortgroup", "pg-mgmt"),
                               ("DistributedVirtualPortgroup", "pg-vmotion")})
        ds = self.sim.control("lookup", {"path": "/dc1/datastore"}).split(":")[1]
        objs = objects(self.c.call("RetrievePropertiesEx", PC + spec % ds))
        pod = [o for o in objs if find(o, "obj").get("type") == "StoragePod"][0]
        child = prop(pod, "childType")
        self.assertEqual(xsi_type(child), "ArrayOfString")
        self.assertEqual(texts(child, "string"), ["Datastore"])

    def test_nested_path_enum_and_all_properties(self):
        spec = ('<specSet><propSet><type>VirtualMachine</type><pathSet>summary.runtime.powerState</pathSet>'
                '<pathSet>config.hardware.numCPU</pathSet></propSet>'
                '<objectSet><obj type="VirtualMachine">vm-43</obj></objectSet></specSet><options></options>')
        o = objects(self.c.call("RetrievePropertiesEx", PC + spec))[0]
        ps = prop(o, "summary.runtime.powerState")
        self.assertEqual((xsi_type(ps), ps.text), ("VirtualMachinePowerState", "poweredOn"))
        self.assertEqual(xsi_type(prop(o, "config.hardware.numCPU")), "xsd:int")
        spec = ('<specSet><propSet><type>HostSystem</type><all>true</all></propSet>'
                '<objectSet><obj type="HostSystem">host-21</obj></objectSet></specSet><options></options>')
        o = objects(self.c.call("RetrievePropertiesEx", PC + spec))[0]
        names = {find(p, "name").text for p in find_all(o, "propSet")}
        self.assertTrue({"name", "parent", "runtime", "summary", "vm", "datastore", "network"} <= names, names)

    def test_lists_in_values_and_in_records(self):
        spec = ('<specSet><propSet><type>Datastore</type><pathSet>host</pathSet></propSet>'
                '<objectSet><obj type="Datastore">datastore-11</obj></objectSet></specSet><options></options>')
        val = prop(objects(self.c.call("RetrievePropertiesEx", PC + spec))[0], "host")
        self.assertEqual(xsi_type(val), "ArrayOfDatastoreHostMount")
        mounts = find_all(val, "DatastoreHostMount")
        self.assertEqual([find(m, "key").text for m in mounts], ["host-21", "host-22"])
        task = find(self.c.call("ReconfigVM_Task", ref("VirtualMachine", "vm-42") +
                                '<spec xsi:type="VirtualMachineConfigSpec"><numCPUs>4</numCPUs>'
                                '<deviceChange><operation>add</operation><device xsi:type="VirtualDisk">'
                                '<key>2000</key><capacityInKB>1024</capacityInKB></device></deviceChange>'
                                '<deviceChange><operation>add</operation><device xsi:type="VirtualVmxnet3">'
                                '<key>4000</key></device></deviceChange></spec>'), "returnval").text
        deadline = time.time() + 5
        while self.sim.control("tasks")[task]["state"]["_value"] != "success" and time.time() < deadline:
            time.sleep(0.02)
        spec = ('<specSet><propSet><type>VirtualMachine</type><pathSet>config.hardware</pathSet>'
                '<pathSet>config.hardware.device</pathSet></propSet>'
                '<objectSet><obj type="VirtualMachine">vm-42</obj></objectSet></specSet><options></options>')
        o = objects(self.c.call("RetrievePropertiesEx", PC + spec))[0]
        hw = prop(o, "config.hardware")
        self.assertEqual(find(hw, "numCPU").text, "4")
        devs = find_all(hw, "device")
        self.assertEqual([(xsi_type(d), find(d, "key").text) for d in devs],
                         [("VirtualDisk", "2000"), ("VirtualVmxnet3", "4000")])
        arr = prop(o, "config.hardware.device")
        self.assertEqual(xsi_type(arr), "ArrayOfVirtualDevice")
        self.assertEqual([xsi_type(d) for d in find_all(arr, "VirtualDevice")], ["VirtualDisk", "VirtualVmxnet3"])

    def test_missing_object_and_injected_missing_property(self):
        spec = ('<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>'
                '<objectSet><obj type="VirtualMachine">vm-999</obj></objectSet>%s</specSet><options></options>')
        with self.assertRaises(Fault) as e:
            self.c.call("RetrievePropertiesEx", PC + spec % "")
        self.assertEqual(e.exception.detail_type, "ManagedObjectNotFound")
        self.assertEqual(find(e.exception.detail, "obj").text, "vm-999")
        o = objects(self.c.call("RetrievePropertiesEx", PC + spec % "<reportMissingObjectsInResults>true</reportMissingObjectsInResults>"))[0]
        self.assertEqual(xsi_type(find(o, "missingSet", "fault", "fault")), "ManagedObjectNotFound")
        self.sim.control("missing", {"obj": "VirtualMachine:vm-42", "name": "name", "fault": "NotAuthenticated",
                                     "fields": {"privilegeId": "System.View"}})
        try:
            spec = ('<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>'
                    '<objectSet><obj type="VirtualMachine">vm-42</obj></objectSet></specSet><options></options>')
            o = objects(self.c.call("RetrievePropertiesEx", PC + spec))[0]
            self.assertIsNone(prop(o, "name"))
            ms = find(o, "missingSet")
            self.assertEqual(find(ms, "path").text, "name")
            self.assertEqual(xsi_type(find(ms, "fault", "fault")), "NotAuthenticated")
        finally:
            self.sim.control("missing", {"obj": "VirtualMachine:vm-42", "name": "name", "fault": None})

    def test_search_index(self):
        si = ref("SearchIndex", "SearchIndex")
        r = self.c.call("FindByInventoryPath", si + "<inventoryPath>/dc1/host/cluster1/host02.sim.local</inventoryPath>")
        self.assertEqual(find(r, "returnval").text, "host-22")
        r = self.c.call("FindByInventoryPath", si + "<inventoryPath>dc1/vm/nothing</inventoryPath>")
        self.assertIsNone(find(r, "returnval"))
        r = self.c.call("FindByUuid", si + "<uuid>4210A0B1-1111-4C2D-8E3F-000000000042</uuid><vmSearch>true</vmSearch>")
        self.assertEqual(find(r, "returnval").text, "vm-42")
        r = self.c.call("FindByUuid", si + "<uuid>5010c0d1-2222-4e3f-9a4b-000000000041</uuid><vmSearch>true</vmSearch>"
                        "<instanceUuid>true</instanceUuid>")
        self.assertEqual(find(r, "returnval").text, "vm-41")
        r = self.c.call("FindAllByUuid", si + "<uuid>no-such</uuid><vmSearch>true</vmSearch>")
        self.assertIsNone(find(r, "returnval"))
        r = self.c.call("FindChild", si + '<entity type="Datacenter">datacenter-1</entity><name>host</name>')
        self.assertEqual(find(r, "returnval").get("type"), "Folder")

    def test_container_view(self):
        r = self.c.call("CreateContainerView", ref("ViewManager", "ViewManager") +
                        '<container type="Folder">group-d1</container><type>HostSystem</type><recursive>true</recursive>')
        view = find(r, "returnval")
        self.assertEqual(view.get("type"), "ContainerView")
        spec = ('<specSet><propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>'
                '<objectSet><obj type="ContainerView">%s</obj><skip>true</skip>'
                '<selectSet xsi:type="TraversalSpec"><type>ContainerView</type><path>view</path></selectSet>'
                '</objectSet></specSet><options></options>' % view.text)
        objs = objects(self.c.call("RetrievePropertiesEx", PC + spec))
        self.assertEqual(sorted(prop(o, "name").text for o in objs),
                         ["host01.sim.local", "host02.sim.local", "host03.sim.local"])
        self.c.call("DestroyView", ref("ContainerView", view.text))
        with self.assertRaises(Fault) as e:
            self.c.call("RetrievePropertiesEx", PC + spec)
        self.assertEqual(e.exception.detail_type, "ManagedObjectNotFound")


class Paging(SimCase):
    def test_ten_thousand_vms_in_pages_of_100(self):
        t0 = time.monotonic()
        self.sim.control("entities", {"entities": [
            {"type": "Folder", "name": "load", "parent": "/dc1/vm"},
            {"type": "VirtualMachine", "name": "load-{i:05d}", "count": 10000, "parent": "/dc1/vm/load",
             "pool": "/dc1/host/cluster1/Resources"}]})
        folder = self.sim.control("lookup", {"path": "/dc1/vm/load"}).split(":")[1]
        spec = ('<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>'
                '<objectSet><obj type="Folder">%s</obj><skip>true</skip>'
                '<selectSet xsi:type="TraversalSpec"><type>Folder</type><path>childEntity</path><skip>false</skip>'
                '</selectSet></objectSet></specSet><options><maxObjects>100</maxObjects></options>' % folder)
        r = find(self.c.call("RetrievePropertiesEx", PC + spec), "returnval")
        pages = 1
        names = [prop(o, "name").text for o in find_all(r, "objects")]
        self.assertEqual(len(names), 100)
        token = find(r, "token")
        while token is not None:
            r = find(self.c.call("ContinueRetrievePropertiesEx", PC + "<token>%s</token>" % token.text), "returnval")
            objs = find_all(r, "objects")
            self.assertLessEqual(len(objs), 100)
            names += [prop(o, "name").text for o in objs]
            pages += 1
            token = find(r, "token")
        self.assertEqual(pages, 100)
        self.assertEqual(names, ["load-%05d" % i for i in range(10000)])
        with self.assertRaises(Fault) as e:
            self.c.call("ContinueRetrievePropertiesEx", PC + "<token>spent</token>")
        self.assertEqual(e.exception.detail_type, "InvalidArgument")
        self.assertLess(time.monotonic() - t0, 30)

    def test_server_page_limit_without_max_objects(self):
        self.sim.control("page_limit", {"limit": 2})
        try:
            spec = ('<specSet><propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>'
                    '<objectSet><obj type="HostSystem">host-21</obj></objectSet>'
                    '<objectSet><obj type="HostSystem">host-22</obj></objectSet>'
                    '<objectSet><obj type="HostSystem">host-31</obj></objectSet></specSet><options></options>')
            r = find(self.c.call("RetrievePropertiesEx", PC + spec), "returnval")
            self.assertEqual(len(find_all(r, "objects")), 2)
            r2 = find(self.c.call("ContinueRetrievePropertiesEx", PC + "<token>%s</token>" % find(r, "token").text),
                      "returnval")
            self.assertEqual([find(o, "obj").text for o in find_all(r2, "objects")], ["host-31"])
            self.assertIsNone(find(r2, "token"))
        finally:
            self.sim.control("page_limit", {"limit": 0})

    def test_no_objects_gives_no_returnval(self):
        spec = ('<specSet><propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>'
                '<objectSet><obj type="Folder">group-d1</obj><skip>true</skip></objectSet></specSet><options></options>')
        self.assertIsNone(find(self.c.call("RetrievePropertiesEx", PC + spec), "returnval"))


class Updates(SimCase):
    def test_wait_sees_property_change(self):
        f = self.wait_filter("VirtualMachine", "vm-42", ["summary.runtime.powerState", "name"])
        us = self.wait("")
        v1 = find(us, "version").text
        fu = find(us, "filterSet")
        self.assertEqual(find(fu, "filter").text, f)
        ou = find(fu, "objectSet")
        self.assertEqual(find(ou, "kind").text, "enter")
        self.assertEqual(len(find_all(ou, "changeSet")), 2)
        # Nothing changed: a wait with maxWaitSeconds 0 answers no update set.
        self.assertIsNone(self.wait(v1, max_wait=0))
        got = {}

        def waiter():
            c = self.sim.client()
            c.cookie = self.c.cookie
            got["us"] = self.wait(v1, c=c)
        th = threading.Thread(target=waiter)
        th.start()
        # The change comes while the wait is blocked, not before it started.
        self.assertTrue(self.until_waits(lambda n: n >= 1))
        self.sim.control("property", {"obj": "VirtualMachine:vm-42", "name": "summary.runtime.powerState",
                                      "value": {"_type": "VirtualMachinePowerState", "_value": "suspended"}})
        th.join(60)
        us = got["us"]
        self.assertNotEqual(find(us, "version").text, v1)
        ou = find(us, "filterSet", "objectSet")
        self.assertEqual(find(ou, "kind").text, "modify")
        ch = find_all(ou, "changeSet")
        self.assertEqual(len(ch), 1)
        self.assertEqual((find(ch[0], "name").text, find(ch[0], "op").text, find(ch[0], "val").text),
                         ("summary.runtime.powerState", "assign", "suspended"))
        self.assertEqual(xsi_type(find(ch[0], "val")), "VirtualMachinePowerState")
        self.c.call("DestroyPropertyFilter", ref("PropertyFilter", f))

    def test_stale_version_and_cancel(self):
        pc = find(self.c.call("CreatePropertyCollector", PC), "returnval").text
        mine = ref("PropertyCollector", pc)
        self.c.call("CreateFilter", mine + '<spec><propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>'
                    '<objectSet><obj type="HostSystem">host-21</obj></objectSet></spec><partialUpdates>false</partialUpdates>')
        us = find(self.c.call("WaitForUpdatesEx", mine), "returnval")
        v = find(us, "version").text
        with self.assertRaises(Fault) as e:
            self.c.call("WaitForUpdatesEx", mine + "<version>77</version>")
        self.assertEqual(e.exception.detail_type, "InvalidCollectorVersion")
        got = {}

        def waiter():
            c = self.sim.client()
            c.cookie = self.c.cookie
            try:
                c.call("WaitForUpdatesEx", mine + "<version>%s</version>" % v)
            except Fault as f:
                got["fault"] = f.detail_type
        th = threading.Thread(target=waiter)
        th.start()
        self.assertTrue(self.until_waits(lambda n: n >= 1))
        self.c.call("CancelWaitForUpdates", mine)
        th.join(60)
        self.assertEqual(got.get("fault"), "RequestCanceled")
        self.c.call("DestroyPropertyCollector", mine)
        with self.assertRaises(Fault) as e:
            self.c.call("WaitForUpdatesEx", mine)
        self.assertEqual(e.exception.detail_type, "ManagedObjectNotFound")

    def test_abandoned_wait_does_not_take_the_update(self):
        self.wait_filter("HostSystem", "host-22", ["runtime.inMaintenanceMode"])
        v = find(self.wait(""), "version").text
        gone = self.sim.client()
        gone.cookie = self.c.cookie
        body = gone.envelope("WaitForUpdatesEx", PC + "<version>%s</version>" % v).encode()
        c = gone._conn()
        c.request("POST", "/sdk", body=body, headers={"Content-Type": "text/xml", "Cookie": "tarvik_soap_session=" + gone.cookie})
        self.assertTrue(self.until_waits(lambda n: n >= 1))
        gone.close()  # the caller gives up without CancelWaitForUpdates
        # The abandoned wait notices at its next wake-up and ends.
        self.assertTrue(self.until_waits(lambda n: n == 0))
        self.sim.control("property", {"obj": "HostSystem:host-22", "name": "runtime.inMaintenanceMode", "value": True})
        us = self.wait(v, max_wait=5)
        self.assertIsNotNone(us)
        ch = find(us, "filterSet", "objectSet", "changeSet")
        self.assertEqual((find(ch, "name").text, find(ch, "val").text), ("runtime.inMaintenanceMode", "true"))

    def test_max_object_updates_truncates(self):
        pc = find(self.c.call("CreatePropertyCollector", PC), "returnval").text
        mine = ref("PropertyCollector", pc)
        objs = "".join('<objectSet><obj type="HostSystem">%s</obj></objectSet>' % h for h in ("host-21", "host-22", "host-31"))
        self.c.call("CreateFilter", mine + '<spec><propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>'
                    '%s</spec><partialUpdates>false</partialUpdates>' % objs)
        opts = "<options><maxWaitSeconds>0</maxWaitSeconds><maxObjectUpdates>2</maxObjectUpdates></options>"
        us = find(self.c.call("WaitForUpdatesEx", mine + opts), "returnval")
        self.assertEqual(find(us, "truncated").text, "true")
        first = [find(o, "obj").text for o in find_all(find(us, "filterSet"), "objectSet")]
        self.assertEqual(first, ["host-21", "host-22"])
        us = find(self.c.call("WaitForUpdatesEx", mine + "<version>%s</version>" % find(us, "version").text + opts),
                  "returnval")
        self.assertIsNone(find(us, "truncated"))
        self.assertEqual([find(o, "obj").text for o in find_all(find(us, "filterSet"), "objectSet")], ["host-31"])
        self.assertIsNone(find(self.c.call("WaitForUpdatesEx", mine + "<version>%s</version>" % find(us, "version").text
                                           + opts), "returnval"))
        self.c.call("DestroyPropertyCollector", mine)

    def test_object_leaving_a_view(self):
        self.sim.control("entities", {"entities": [
            {"type": "VirtualMachine", "name": "temp-vm", "parent": "/dc1/vm", "id": "vm-777"}]})
        r = self.c.call("CreateContainerView", ref("ViewManager", "ViewManager") +
                        '<container type="Folder">group-d1</container><type>VirtualMachine</type><recursive>true</recursive>')
        view = find(r, "returnval").text
        self.c.call("CreateFilter", PC + '<spec><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>'
                    '<objectSet><obj type="ContainerView">%s</obj><skip>true</skip>'
                    '<selectSet xsi:type="TraversalSpec"><type>ContainerView</type><path>view</path></selectSet>'
                    '</objectSet></spec><partialUpdates>false</partialUpdates>' % view)
        us = self.wait("")
        kinds = {find(o, "obj").text: find(o, "kind").text for o in find_all(find(us, "filterSet"), "objectSet")}
        self.assertEqual(kinds.get("vm-777"), "enter")
        self.sim.control("remove", {"obj": "VirtualMachine:vm-777"})
        us = self.wait(find(us, "version").text, max_wait=5)
        ous = find_all(find(us, "filterSet"), "objectSet")
        self.assertEqual([(find(o, "obj").text, find(o, "kind").text) for o in ous], [("vm-777", "leave")])


class Tasks(SimCase):
    def task_states(self, task, on_state=None):
        """Waits on the task's info and returns the states seen, in order;
        on_state, when given, is called with each state as it is seen."""
        pc = find(self.c.call("CreatePropertyCollector", PC), "returnval").text
        mine = ref("PropertyCollector", pc)
        self.c.call("CreateFilter", mine + '<spec><propSet><type>Task</type><pathSet>info</pathSet></propSet>'
                    '<objectSet><obj type="Task">%s</obj></objectSet></spec><partialUpdates>false</partialUpdates>' % task)
        seen = []
        version = ""
        info = None
        while True:
            us = find(self.c.call("WaitForUpdatesEx", mine + ("<version>%s</version>" % version if version else "")),
                      "returnval")
            version = find(us, "version").text
            for ch in find(us, "filterSet", "objectSet").iter():
                if local(ch.tag) == "changeSet" and find(ch, "name").text == "info":
                    info = find(ch, "val")
                    p = find(info, "progress")
                    seen.append((find(info, "state").text, None if p is None else int(p.text)))
                    if on_state:
                        on_state(seen[-1])
            if seen and seen[-1][0] in ("success", "error"):
                break
        self.c.call("DestroyPropertyCollector", mine)
        return seen, info

    def test_scheduled_states_and_side_effect(self):
        # The held states go on once the wait has seen them, not after a
        # time a loaded machine may outlast.
        self.sim.control("task_schedule", {"method": "PowerOffVM_Task", "steps": [
            {"state": "queued", "hold": True}, {"state": "running", "progress": 10, "after_ms": 300, "hold": True},
            {"state": "running", "progress": 50, "after_ms": 100}, {"state": "success", "after_ms": 100}]})
        task = find(self.c.call("PowerOffVM_Task", ref("VirtualMachine", "vm-43")), "returnval")
        self.assertEqual(task.get("type"), "Task")

        released = set()

        def release(state):
            held = "queued" if state[0] == "queued" else "running 10" if state == ("running", 10) else None
            if held and held not in released:
                released.add(held)
                self.sim.control("task_advance", {"task": task.text})
        seen, info = self.task_states(task.text, release)
        self.assertEqual(seen[0][0], "queued")
        self.assertIn(("running", 10), seen)
        self.assertIn(("running", 50), seen)
        self.assertEqual(seen[-1], ("success", 50))
        self.assertEqual(find(info, "state").text, "success")
        self.assertEqual(find(info, "entity").text, "vm-43")
        ps = self.sim.control("get", {"obj": "VirtualMachine:vm-43", "name": "runtime.powerState"})
        self.assertEqual(ps["_value"], "poweredOff")

    def test_task_error_carries_fault(self):
        self.sim.control("task_schedule", {"method": "PowerOnVM_Task", "steps": [
            {"state": "queued"}, {"state": "error", "after_ms": 20,
                                  "fault": {"type": "InvalidState", "message": "the host is in maintenance",
                                            "fields": {"faultCause": {"_type": "LocalizedMethodFault",
                                                                      "fault": {"_type": "ManagedObjectNotFound",
                                                                                "obj": {"_ref": "HostSystem:host-22"}},
                                                                      "localizedMessage": "gone"}}}}]})
        task = find(self.c.call("PowerOnVM_Task", ref("VirtualMachine", "vm-42")), "returnval").text
        seen, info = self.task_states(task)
        self.assertEqual(seen[-1][0], "error")
        err = find(info, "error")
        self.assertEqual(xsi_type(find(err, "fault")), "InvalidState")
        self.assertEqual(find(err, "localizedMessage").text, "the host is in maintenance")
        self.assertEqual(xsi_type(find(err, "fault", "faultCause", "fault")), "ManagedObjectNotFound")
        ps = self.sim.control("get", {"obj": "VirtualMachine:vm-42", "name": "runtime.powerState"})
        self.assertEqual(ps["_value"], "poweredOff")

    def test_invalid_power_state_fails_the_task(self):
        task = find(self.c.call("PowerOnVM_Task", ref("VirtualMachine", "vm-41")), "returnval").text
        seen, info = self.task_states(task)
        self.assertEqual(seen[-1][0], "error")
        self.assertEqual(xsi_type(find(info, "error", "fault")), "InvalidPowerState")


class Controls(SimCase):
    def test_injected_fault_types(self):
        cases = [
            ("RetrievePropertiesEx", {"fault": "NotAuthenticated", "fields": {"privilegeId": "System.View"}},
             "ServerFaultCode", "NotAuthenticated"),
            ("CreateContainerView", {"fault": "ManagedObjectNotFound", "fields": {"obj": {"_ref": "Folder:group-d1"}}},
             "ServerFaultCode", "ManagedObjectNotFound"),
            ("Login", {"fault": "InvalidLogin", "message": "nope"}, "ServerFaultCode", "InvalidLogin"),
            ("FindByUuid", {"fault": None, "code": "ns0:FailedAuthentication", "message": "x"},
             "ns0:FailedAuthentication", None),
        ]
        for method, inj, code, dtype in cases:
            with self.subTest(method=method):
                self.sim.control("fault", dict(inj, method=method))
                with self.assertRaises(Fault) as e:
                    if method == "Login":
                        self.c.login(*ADMIN)
                    else:
                        self.c.call(method, ref("X", "y"))
                self.assertEqual((e.exception.code, e.exception.detail_type), (code, dtype))
                self.assertEqual(e.exception.status, 500)
        # Only the next call: the one after it goes through.
        self.sim.control("fault", {"method": "RetrieveServiceContent", "fault": "NotAuthenticated"})
        with self.assertRaises(Fault):
            self.c.call("RetrieveServiceContent", ref("ServiceInstance", "ServiceInstance"))
        self.c.call("RetrieveServiceContent", ref("ServiceInstance", "ServiceInstance"))
        with self.assertRaises(RuntimeError):
            self.sim.control("fault", {"method": "X", "fault": "NotFound", "count": -1})

    def test_privileges_granted_unless_denied(self):
        body = (ref("AuthorizationManager", "AuthorizationManager") +
                '<entities type="Folder">group-d1</entities><entities type="VirtualMachine">vm-42</entities>'
                "<userName>%s</userName><privId>System.Read</privId><privId>VirtualMachine.Interact.PowerOn</privId>"
                % ADMIN[0])
        self.sim.control("privileges", {"user": ADMIN[0], "deny": ["VirtualMachine.Interact.PowerOn"]})
        try:
            r = self.c.call("HasUserPrivilegeOnEntities", body)
        finally:
            self.sim.control("privileges", {"user": ADMIN[0], "grant": ["VirtualMachine.Interact.PowerOn"]})
        got = [(find(e, "entity").text, [(find(p, "privId").text, find(p, "isGranted").text)
                                         for p in find_all(e, "privAvailability")])
               for e in find_all(r, "returnval")]
        self.assertEqual(got, [("group-d1", [("System.Read", "true"), ("VirtualMachine.Interact.PowerOn", "false")]),
                               ("vm-42", [("System.Read", "true"), ("VirtualMachine.Interact.PowerOn", "false")])])

    def test_reset_restores_the_fixture(self):
        other = SimProcess().__enter__()
        try:
            c = other.client()
            c.login(*ADMIN)
            other.control("remove", {"path": "/dc1/vm/web01"})
            other.control("property", {"path": "/dc1/vm/web02", "name": "name", "value": "renamed"})
            other.control("fault", {"method": "*", "fault": "SystemError", "count": 0})
            vmfolder = other.control("lookup", {"path": "/dc1/vm"})
            other.control("reset")
            self.assertEqual(other.control("lookup", {"path": "/dc1/vm"}), vmfolder)
            self.assertEqual(other.control("lookup", {"path": "/dc1/vm/web01"}), "VirtualMachine:vm-42")
            self.assertEqual(other.control("get", {"path": "/dc1/vm/web02", "name": "name"}), "web02")
            self.assertEqual(other.control("sessions"), [])
            with self.assertRaises(Fault) as e:
                c.call("RetrievePropertiesEx", PC + "<specSet></specSet><options></options>")
            self.assertEqual(e.exception.detail_type, "NotAuthenticated")
            c.login(*ADMIN)
        finally:
            other.stop()

    def test_vm_nics_replace_the_network_adapters(self):
        spec = ('<specSet><propSet><type>VirtualMachine</type><pathSet>config.hardware.device</pathSet></propSet>'
                '<objectSet><obj type="VirtualMachine">vm-41</obj><skip>false</skip></objectSet></specSet>'
                "<options></options>")

        def adapters():
            devs = prop(objects(self.c.call("RetrievePropertiesEx", PC + spec))[0], "config.hardware.device")
            return [(xsi_type(d), find(d, "key").text, find(find(d, "deviceInfo"), "label").text)
                    for d in find_all(devs, "VirtualDevice") if find(d, "macAddress") is not None]

        before = self.sim.control("vm_nics", {"vm": "vm-41", "nics": [{"class": "VirtualE1000"},
                                                                      {"class": "VirtualVmxnet3",
                                                                       "network": "/dc1/network/pg-mgmt"}]})
        self.assertEqual(before, ["VirtualE1000", "VirtualVmxnet3"])
        self.assertEqual(adapters(), [("VirtualE1000", "4000", "Network adapter 1"),
                                      ("VirtualVmxnet3", "4001", "Network adapter 2")])
        # Replaced, not added to; other devices stay.
        self.assertEqual(self.sim.control("vm_nics", {"vm": "vm-41", "nics": [{}]}), ["VirtualVmxnet3"])
        self.assertEqual(adapters(), [("VirtualVmxnet3", "4000", "Network adapter 1")])
        for args in [{"vm": "vm-41", "nics": [{"class": "Bogus"}]}, {"vm": "vm-nope", "nics": []},
                     {"vm": "vm-41", "nics": [{"network": "/dc1/network/none"}]}, {"vm": "vm-41"}]:
            with self.subTest(args=args):
                with self.assertRaises(RuntimeError):
                    self.sim.control("vm_nics", args)

    def test_bad_control_input_is_refused(self):
        st, data = self.c.request("POST", "/_sim/fault", b"[1, 2]")
        self.assertEqual(st, 400)
        self.assertIn(b"JSON object", data)
        for name, args in [("fault", {}), ("task_schedule", {"method": "x", "steps": [{"state": "bogus"}]}),
                           ("property", {"obj": "VirtualMachine:nope", "name": "name", "value": "x"}),
                           ("nosuchcontrol", {}), ("entities", {"entities": [{"type": "VirtualMachine", "name": "a",
                                                                               "parent": "/nowhere"}]})]:
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError):
                    self.sim.control(name, args)

    def test_delay_and_recording(self):
        since = self.sim.control("requests", {})[-1]["seq"]
        # Long enough that a plain call on a loaded machine stays well under it.
        self.sim.control("delay", {"method": "CurrentTime", "ms": 1500})
        t = time.monotonic()
        self.c.call("CurrentTime", ref("ServiceInstance", "ServiceInstance"),
                    header="<operationID>op-123</operationID>")
        self.assertGreaterEqual(time.monotonic() - t, 1.5)
        t = time.monotonic()
        self.c.call("CurrentTime", ref("ServiceInstance", "ServiceInstance"))
        self.assertLess(time.monotonic() - t, 1.5)
        recs = self.sim.control("requests", {"since": since, "method": "CurrentTime"})
        self.assertEqual(len(recs), 2)
        self.assertEqual(recs[0]["operationID"], "op-123")
        self.assertEqual(recs[0]["soapAction"], "urn:zyvo25/9.1.0.0")
        self.assertIn("<CurrentTime", recs[0]["body"])
        self.assertIn("tarvik_soap_session=", recs[0]["cookie"])


class TokenService(SimCase):
    STS = "/sts/STSService/tarvik.local"
    WST = "http://docs.oasis-open.org/ws-sx/ws-trust/200512"

    def issue(self, header, keytype="Bearer"):
        c = self.sim.client(path=self.STS, ns=self.WST)
        now = time.time()
        fmt = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000Z"  # noqa: E731
        body = ("<TokenType>urn:oasis:names:tc:SAML:2.0:assertion</TokenType>"
                "<RequestType>%s/Issue</RequestType><Lifetime><Created xmlns=\"%s\">%s</Created>"
                "<Expires xmlns=\"%s\">%s</Expires></Lifetime><Renewing Allow=\"true\" OK=\"false\"></Renewing>"
                "<Delegatable>true</Delegatable><KeyType>%s/%s</KeyType>"
                % (self.WST, WSU, fmt(now), WSU, fmt(now + 600), self.WST, keytype))
        return c.call("RequestSecurityToken", body, header=header,
                      action='"%s/RST/Issue"' % self.WST)

    def user_header(self, user, password):
        return ('<wsse:Security xmlns:wsse="%s"><wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
                "<wsse:Password>%s</wsse:Password></wsse:UsernameToken></wsse:Security>" % (WSSE, user, password))

    def test_bearer_token_signed_and_usable_for_login(self):
        r = self.issue(self.user_header(*ADMIN))
        self.assertEqual(local(r.tag), "RequestSecurityTokenResponseCollection")
        rstr = find(r, "RequestSecurityTokenResponse")
        exp = find(rstr, "Lifetime", "Expires").text
        self.assertRegex(exp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # The assertion as text, exactly as sent.
        raw = self._raw_issue(self.user_header(*ADMIN))
        m = re.search(rb"<saml2:Assertion .*?</saml2:Assertion>", raw)
        assertion = m.group(0).decode()
        self._verify(assertion)
        a = ET.fromstring(assertion)
        self.assertEqual(find(a, "Subject", "NameID").text, ADMIN[0])
        self.assertEqual(find(a, "Subject", "SubjectConfirmation").get("Method"), "urn:oasis:names:tc:SAML:2.0:cm:bearer")
        c = self.sim.client()
        r = c.call("LoginByToken", ref("SessionManager", "SessionManager") + "<locale>en_US</locale>",
                   header='<wsse:Security xmlns:wsse="%s">%s</wsse:Security>' % (WSSE, assertion))
        self.assertEqual(find(r, "returnval", "userName").text, ADMIN[0])
        self.assertIsNotNone(c.cookie)

    def _raw_issue(self, header):
        c = self.sim.client(path=self.STS, ns=self.WST)
        body = ("<RequestType>%s/Issue</RequestType><KeyType>%s/Bearer</KeyType>" % (self.WST, self.WST))
        st, data = c.call_raw("RequestSecurityToken", body, header=header)
        self.assertEqual(st, 200, data)
        return data

    def _verify(self, assertion):
        sig = re.search(r"<ds:Signature .*?</ds:Signature>", assertion).group(0)
        without = assertion.replace(sig, "")
        digest = base64.b64encode(hashlib.sha256(without.encode()).digest()).decode()
        self.assertIn("<ds:DigestValue>%s</ds:DigestValue>" % digest, sig)
        si = re.search(r"<ds:SignedInfo>(.*?)</ds:SignedInfo>", sig).group(1)
        canon = '<ds:SignedInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#">%s</ds:SignedInfo>' % si
        sigval = base64.b64decode(re.search(r"<ds:SignatureValue>(.*?)</ds:SignatureValue>", sig).group(1))
        with tempfile.TemporaryDirectory() as d:
            cert = os.path.join(d, "sts.pem")
            with open(cert, "w") as f:
                f.write(self.sim.info["sts_cert_pem"])
            pub = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert], check=True,
                                 stdout=subprocess.PIPE).stdout
            with open(os.path.join(d, "pub.pem"), "wb") as f:
                f.write(pub)
            with open(os.path.join(d, "sig"), "wb") as f:
                f.write(sigval)
            p = subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(d, "pub.pem"),
                                "-signature", os.path.join(d, "sig")], input=canon.encode(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_act_as_token_takes_the_delegated_subject(self):
        raw = self._raw_issue(self.user_header(*ADMIN))
        assertion = re.search(rb"<saml2:Assertion .*?</saml2:Assertion>", raw).group(0).decode()
        body = ("<RequestType>%s/Issue</RequestType><KeyType>%s/Bearer</KeyType>"
                '<wst:ActAs xmlns:wst="http://docs.oasis-open.org/ws-sx/ws-trust/200802">%s</wst:ActAs>'
                % (self.WST, self.WST, assertion))
        c = self.sim.client(path=self.STS, ns=self.WST)
        r = c.call("RequestSecurityToken", body, header=self.user_header("svc-zelc@tarvik.local", "Sim-Svc-1!"))
        a = find(r, "RequestSecurityTokenResponse", "RequestedSecurityToken", "Assertion")
        self.assertEqual(find(a, "Subject", "NameID").text, ADMIN[0])
        # The requester is named as the delegate in a typed condition.
        conds = [c for c in find(a, "Conditions") if local(c.tag) == "Condition"]
        self.assertEqual([xsi_type(c) for c in conds], ["del:DelegationRestrictionType"])
        self.assertEqual(find(conds[0], "Delegate", "NameID").text, "svc-zelc@tarvik.local")
        forged = assertion.replace('ID="_', 'ID="_forged')
        with self.assertRaises(Fault) as e:
            c.call("RequestSecurityToken", body.replace(assertion, forged),
                   header=self.user_header("svc-zelc@tarvik.local", "Sim-Svc-1!"))
        self.assertEqual(e.exception.code, "ns0:FailedAuthentication")

    def test_wrong_and_expired_password(self):
        with self.assertRaises(Fault) as e:
            self.issue(self.user_header(ADMIN[0], "bad"))
        self.assertEqual(e.exception.code, "ns0:FailedAuthentication")
        self.sim.control("users", {"name": "old@tarvik.local", "password": "pw", "passwordExpired": True})
        with self.assertRaises(Fault) as e:
            self.issue(self.user_header("old@tarvik.local", "pw"))
        self.assertEqual(e.exception.code, "ns0:FailedAuthentication")
        self.assertIn("Password of the user logging on is expired.", e.exception.string)

    def test_holder_of_key_token_needs_signed_login(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            os.path.join(d, "k"), "-out", os.path.join(d, "c"), "-days", "1", "-subj",
                            "/CN=yultd-extension"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(os.path.join(d, "c")) as f:
                der = base64.b64encode(ssl.PEM_cert_to_DER_cert(f.read())).decode()
        hdr = ('<wsse:Security xmlns:wsse="%s"><wsse:BinarySecurityToken>%s</wsse:BinarySecurityToken>'
               '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"></ds:Signature></wsse:Security>' % (WSSE, der))
        r = self.issue(hdr, keytype="PublicKey")
        a = find(r, "RequestSecurityTokenResponse", "RequestedSecurityToken", "Assertion")
        self.assertEqual(find(a, "Subject", "NameID").text, "yultd-extension@tarvik.local")
        self.assertEqual(find(a, "Subject", "SubjectConfirmation").get("Method"),
                         "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key")
        text = ET.tostring(a, encoding="unicode")
        c = self.sim.client()
        with self.assertRaises(Fault) as e:
            c.call("LoginByToken", ref("SessionManager", "SessionManager"),
                   header='<wsse:Security xmlns:wsse="%s">%s</wsse:Security>' % (WSSE, text))
        self.assertEqual(e.exception.detail_type, "InvalidLogin")
        signed = ('<wsse:Security xmlns:wsse="%s">%s<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
                  "<ds:KeyInfo><wsse:SecurityTokenReference><wsse:KeyIdentifier>%s</wsse:KeyIdentifier>"
                  "</wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature></wsse:Security>" % (WSSE, text, a.get("ID")))
        r = c.call("LoginByTokenRequestType", ref("SessionManager", "SessionManager"), header=signed)
        self.assertEqual(find(r, "returnval", "userName").text, "yultd-extension@tarvik.local")


WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"


class Sidecar(unittest.TestCase):
    """The sidecar stand-in on its unix socket: trust rules against the
    simulator's certificate, the request handed on with the remote path."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="simsidecar-")
        cls.sock = os.path.join(cls.dir, "https_proxy")
        cls.own = os.path.join(cls.dir, "appliance_sidecar")
        cls.service = os.path.join(cls.dir, "service.sock")
        cls.sim = SimProcess(extra_args=["--sidecar-socket", cls.sock,
                                         "--appliance-sidecar", cls.own + "=" + cls.service]).__enter__()
        der = ssl.PEM_cert_to_DER_cert(cls.sim.info["cert_pem"])
        cls.der_b64 = base64.b64encode(der).decode()
        cls.tp = hashlib.sha256(der).hexdigest()
        cls.tp1 = hashlib.sha1(der).hexdigest().upper()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        import shutil
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, path, headers=None, sock=None, method="GET", body=None):
        import http.client
        import socket

        sock_path = sock or self.sock

        class Conn(http.client.HTTPConnection):
            def connect(self):
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.settimeout(30)
                self.sock.connect(sock_path)

        c = Conn("localhost", 1080)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def test_trust_rules(self):
        port = self.sim.info["https_port"]
        doc = "/sdk/zyvoServiceVersions.xml"
        cases = [
            ("/external-cert/http1/127.0.0.1/%d%s" % (port, doc), {"x-tarvik-server-tls-cert": self.der_b64}, 200),
            ("/external-cert/http1/127.0.0.1/%d%s" % (port, doc), {"x-tarvik-server-tls-cert": "AAAA"}, 526),
            ("/external-cert/http1/127.0.0.1/%d%s" % (port, doc), {}, 526),
            ("/external-tp/http1/127.0.0.1/%d/%s%s" % (port, self.tp, doc), {}, 200),
            ("/external-tp/http1/127.0.0.1/%d/%s%s" % (port, "0" * 64, doc), {}, 526),
            ("/external-tp/http1/127.0.0.1/%d/%s%s" % (port, self.tp1, doc), {}, 200),
            ("/external-ca/http1/127.0.0.1/%d%s" % (port, doc), {}, 200),
            # The appliance's own endpoint: the simulator itself.
            (doc, {}, 200),
            ("/external-cert/http9/127.0.0.1", {}, 400),
        ]
        for path, headers, want in cases:
            with self.subTest(path=path, headers=headers):
                status, body = self.get(path, headers)
                self.assertEqual(status, want, body)
                if want == 200:
                    self.assertIn(b"urn:zyvo25", body)
                if want == 526:
                    self.assertEqual(body.decode(), self.sim.info["cert_pem"])
        seen = self.sim.control("sidecar", {"clear": True})
        self.assertEqual(len(seen), len(cases) - 1)
        self.assertEqual(seen[0]["path"], doc)
        self.assertEqual(seen[0]["cert_header"], self.der_b64)
        self.assertEqual(seen[3]["thumbprint"], self.tp)
        self.assertEqual((seen[7]["mode"], seen[7]["path"]), ("local", doc))

    def test_an_appliance_sidecar_routes_its_own_lcm_paths_to_its_service(self):
        import http.server
        import socketserver
        import threading

        seen = []

        class Service(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                seen.append((self.path, body, self.headers.get("X-Token")))
                self.send_response(200)
                self.send_header("Content-Length", "7")
                self.end_headers()
                self.wfile.write(b"service")

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        srv = Server(self.service, Service)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        try:
            status, body = self.get("/lcm/api", {"X-Token": "t1"}, self.own, "POST", b'{"id":1}')
            self.assertEqual((status, body), (200, b"service"))
            self.assertEqual(seen, [("/lcm/api", b'{"id":1}', "t1")])
            # Its other own paths, and every path of the shared sidecar, are
            # the simulator's.
            status, body = self.get("/sdk/zyvoServiceVersions.xml", sock=self.own)
            self.assertEqual(status, 200)
            self.assertIn(b"urn:zyvo25", body)
            status, body = self.get("/lcm/api", sock=self.sock, method="POST", body=b"{}")
            self.assertEqual(status, 200)
            self.assertNotEqual(body, b"service")
            self.assertEqual(len(seen), 1)
        finally:
            srv.shutdown()
            srv.server_close()
        # No service listening: the appliance's request fails plainly.
        status, body = self.get("/lcm/api", sock=self.own, method="POST", body=b"{}")
        self.assertEqual(status, 502, body)
        self.sim.control("sidecar", {"clear": True})

    def test_ca_rule_follows_the_control(self):
        port = self.sim.info["https_port"]
        self.sim.control("sidecar", {"ca_trusted": False})
        try:
            status, _ = self.get("/external-ca/http1/127.0.0.1/%d/sdk/zyvoServiceVersions.xml" % port)
            self.assertEqual(status, 526)
        finally:
            self.sim.control("sidecar", {"ca_trusted": True, "clear": True})


class OtherEndpoints(SimCase):
    def test_lcm_api_answers_only_the_calls_it_stands_for(self):
        c = self.sim.client(tls=False)

        def call(service, operation):
            body = {"jsonrpc": "2.0", "id": "7", "method": "invoke",
                    "params": {"serviceId": service, "operationId": operation,
                               "input": {"STRUCTURE": {"operation-input": {}}}, "ctx": {"appCtx": {}}}}
            st, data = c.request("POST", "/lcm/api", json.dumps(body).encode(), {"Content-Type": "application/json"})
            self.assertEqual(st, 200)
            return json.loads(data)["result"]

        controller = "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller"
        self.assertIn("STRUCTURE", call(controller, "get")["output"])
        self.assertTrue(call("com.tarvik.korvane.lcm.deployment.migration_upgrade", "check$task")["output"]
                        .startswith("check-1:"))
        # Another interface's task form gets no record of the controller
        # where its task identifier belongs.
        for service, operation in (("com.tarvik.korvane.lcm.interop.interop_validation", "create$task"),
                                   (controller, "list")):
            r = call(service, operation)
            self.assertNotIn("output", r)
            self.assertEqual(list(r["error"]["ERROR"]), ["com.tarvik.quarn.std.errors.operation_not_found"])

    def test_versioning_service_serves_a_bundle_of_its_own(self):
        c = self.sim.client(tls=False)
        before = int(time.time() * 1000)
        self.sim.control("bexim", {"bundle": "compatibility_bundle.json", "clear": True})
        for path in ("/v1/products/bundles/type/lab?format=json",
                     "/external-os/http1/versioning.example/443/v1/products/bundles/type/lab?format=json"):
            st, data = c.request("GET", path)
            self.assertEqual(st, 200, path)
            doc = json.loads(data)
            self.assertEqual(doc["metadata"]["checksum"], "sim-compatibility-bundle-1")
            self.assertGreaterEqual(doc["metadata"]["timestamp"], before)
        seen = self.sim.control("bexim", {})
        self.assertEqual([r["path"] for r in seen],
                         ["/v1/products/bundles/type/lab", "/v1/products/bundles/type/lab"])
        self.assertEqual(c.request("GET", "/external-os/http1/versioning.example/443/other")[0], 404)
        with self.assertRaises(Exception):
            self.sim.control("bexim", {"bundle": "../default.json"})
        # A body set afterwards replaces the bundle.
        self.sim.control("bexim", {"bundle_status": 204, "bundle_body": ""})
        self.assertEqual(c.request("GET", "/v1/products/bundles/type/lab")[0], 204)

    def test_lookup_list_with_filters(self):
        c = self.sim.client(path="/lookupservice/sdk", ns="urn:lookup")
        sc = find(c.call("RetrieveServiceContent", ref("LookupServiceInstance", "ServiceInstance")), "returnval")
        reg = find(sc, "serviceRegistration")
        self.assertEqual(reg.text, "ServiceRegistration")
        this = ref(reg.get("type"), reg.text)
        allregs = find_all(c.call("List", this), "returnval")
        self.assertEqual(len(allregs), 3)
        urls = texts(allregs[0], "url")
        self.assertEqual(urls, [self.sim.info["https_url"] + "/sdk"])
        r = c.call("List", this + "<filterCriteria><serviceType><product>com.tarvik.cis</product>"
                   "<type>cs.identity</type></serviceType></filterCriteria>")
        regs = find_all(r, "returnval")
        self.assertEqual([find(x, "serviceId").text for x in regs], ["sso-sts"])
        r = c.call("List", this + "<filterCriteria><endpointType><protocol>nothing</protocol></endpointType></filterCriteria>")
        self.assertEqual(find_all(r, "returnval"), [])

    def test_openid_connect_key_set_and_issuer(self):
        c = self.sim.client(tls=False)
        st, data = c.request("GET", "/openidconnect/jwks/tarvik.local")
        self.assertEqual(st, 200)
        keys = json.loads(data)["keys"]
        self.assertEqual([k["kid"] for k in keys], ["sim-sts"])
        der = base64.b64decode(keys[0]["x5c"][0])
        pem = self.sim.info["sts_cert_pem"]
        self.assertEqual(der, ssl.PEM_cert_to_DER_cert(pem))
        st, data = c.request("GET", "/openidconnect/tarvik.local/.well-known/openid-configuration")
        self.assertEqual((st, json.loads(data)["issuer"]), (200, "https://localhost/sim/tes"))
        # The key set's path keeps the domain's case; the discovery path is lower case only.
        self.assertEqual(c.request("GET", "/openidconnect/jwks/TARVIK.LOCAL")[0], 404)
        self.assertEqual(c.request("GET", "/openidconnect/TARVIK.LOCAL/.well-known/openid-configuration")[0], 404)
        self.sim.control("oidc", {"keys": [], "status": 404, "issuer": "x"})
        st, data = c.request("GET", "/openidconnect/jwks/tarvik.local")
        self.assertEqual((st, json.loads(data)["keys"]), (404, []))
        self.sim.control("reset")
        self.assertEqual(json.loads(c.request("GET", "/openidconnect/tarvik.local/.well-known/openid-configuration")[1])["issuer"],
                         "https://localhost/sim/tes")

    def test_repository_folders_below_their_prefix(self):
        c = self.sim.client(tls=False)
        p = "/kr-rid-9/"
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "repo", "sub"))
            with open(os.path.join(d, "repo", "sub", "a.txt"), "wb") as f:
                f.write(b"A")
            with open(os.path.join(d, "secret"), "wb") as f:
                f.write(b"S")
            self.sim.control("repository", {"prefix": p, "root": os.path.join(d, "repo")})
            self.assertEqual(c.request("GET", p + "sub/a.txt")[:2], (200, b"A"))
            self.assertEqual(c.request("HEAD", p + "sub/a.txt")[0], 200)
            for missing in ("sub/b.txt", "sub", "../secret", "sub/../../secret"):
                self.assertEqual(c.request("GET", p + missing)[0], 404, missing)
            self.assertEqual(c.request("GET", "/elsewhere/a.txt")[0], 404)
            # As the appliance's local proxy, it is the remote a path names.
            for mode in ("external-lumbo", "external-ca"):
                self.assertEqual(c.request("HEAD", "/%s/http1/127.0.0.1/8443%ssub/a.txt" % (mode, p))[0], 200, mode)
            self.assertEqual(c.request("GET", "/external-ca/http1/127.0.0.1/8443%ssub/b.txt" % p)[0], 404)
            self.sim.control("repository", {"prefix": p, "root": None})
            self.assertEqual(c.request("GET", p + "sub/a.txt")[0], 404)

    def test_storage_policy_and_health(self):
        v = self.sim.client(path="/vexo", ns="urn:vexo")
        v.cookie = self.c.cookie
        r = v.call("VexoRetrieveContent", ref("VexoProfileManager", "ProfileManager") +
                   "<profileIds><uniqueId>aa6d5a82-1c88-45da-85d3-3d74b91a5bad</uniqueId></profileIds>")
        p = find(r, "returnval")
        self.assertEqual(xsi_type(p), "VexoCapabilityProfile")
        self.assertEqual(find(p, "name").text, "Default Storage Policy")
        q = self.sim.client(path="/quallHealth", ns="urn:quall")
        q.cookie = self.c.cookie
        r = q.call("QuallQueryKrClusterHealthSummary", ref("QuallClusterHealthSystem", "quall-cluster-health-system") +
                   '<cluster type="ClusterComputeResource">domain-c20</cluster>')
        self.assertEqual(find(r, "returnval", "overallHealth").text, "green")

    def test_import_lease_and_upload(self):
        self.sim.control("lease", {"devices": [{"importKey": "disk2", "targetId": "disk-1.kvd", "fileSize": 300},
                                               {"importKey": "disk1", "targetId": "disk-0.kvd", "fileSize": 100}]})
        r = self.c.call("ImportVApp", ref("ResourcePool", "resgroup-23") +
                        '<spec xsi:type="VirtualMachineImportSpec"><configSpec><name>korvane-target</name></configSpec></spec>'
                        '<folder type="Folder">group-v40</folder>')
        lease = find(r, "returnval").text
        deadline = time.time() + 5
        while True:
            spec = ('<specSet><propSet><type>HttpNuvkLease</type><pathSet>state</pathSet><pathSet>info</pathSet>'
                    '</propSet><objectSet><obj type="HttpNuvkLease">%s</obj></objectSet></specSet><options></options>' % lease)
            o = objects(self.c.call("RetrievePropertiesEx", PC + spec))[0]
            if prop(o, "state").text == "ready" or time.time() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(prop(o, "state").text, "ready")
        info = prop(o, "info")
        urls = find_all(info, "deviceUrl")
        self.assertEqual([find(u, "importKey").text for u in urls], ["disk2", "disk1"])
        url = find(urls[0], "url").text
        self.assertTrue(url.startswith("https://*/nuvk/"), url)
        self.assertEqual(find(urls[0], "sslThumbprint").text, self.sim.info["thumbprint_sha1"])
        path = url[len("https://*"):]
        st, _ = self.c.request("PUT", path, b"x" * 300, {"Overwrite": "t"})
        self.assertEqual(st, 201)
        st, _ = self.c.request("POST", find(urls[1], "url").text[len("https://*"):], b"y" * 100,
                               {"Content-Type": "application/x-vnd.tarvik-streamDisk"})
        self.assertEqual(st, 200)
        # Stored uploads read back byte for byte; an unknown file is 404.
        st, body = self.c.request("GET", path, b"", {})
        self.assertEqual((st, body), (200, b"x" * 300))
        st, _ = self.c.request("GET", path + ".none", b"", {})
        self.assertEqual(st, 404)
        self.c.call("HttpNuvkLeaseProgress", ref("HttpNuvkLease", lease) + "<percent>62</percent>")
        self.c.call("HttpNuvkLeaseComplete", ref("HttpNuvkLease", lease))
        ups = self.sim.control("lease", {})
        self.assertEqual([(u["method"], u["bytes"], u["overwrite"]) for u in ups[-2:]],
                         [("PUT", 300, "t"), ("POST", 100, None)])
        self.assertEqual(self.sim.control("get", {"obj": "HttpNuvkLease:" + lease, "name": "state"})["_value"], "done")
        vm = find(info, "entity").text
        self.assertEqual(self.sim.control("get", {"obj": "VirtualMachine:" + vm, "name": "name"}), "korvane-target")
        self.assertEqual(self.sim.control("lookup", {"path": "/dc1/vm/infra/korvane-target"}), "VirtualMachine:" + vm)


class Lifetime(unittest.TestCase):
    def test_stops_when_stdin_closes(self):
        s = SimProcess().__enter__()
        try:
            s.proc.stdin.close()
            s.proc.wait(60)  # a bound, not a pause: returns as soon as it stops
            self.assertEqual(s.proc.returncode, 0)
        finally:
            s.stop()

    def test_stops_when_parent_goes_away(self):
        # A parent that starts the simulator (not watching stdin) and exits.
        here = os.path.dirname(os.path.abspath(__file__))
        parent = ("import subprocess, sys\n"
                  "p = subprocess.Popen([sys.executable, %r, '--no-stdin-watch'], stdout=subprocess.PIPE,"
                  " stdin=subprocess.DEVNULL)\n"
                  "p.stdout.readline()\nprint(p.pid, flush=True)\n" % os.path.join(here, "korvane_sim.py"))
        out = subprocess.run([sys.executable, "-c", parent], stdout=subprocess.PIPE, timeout=120).stdout
        pid = int(out.split()[0])
        # A generous bound: the check returns as soon as the simulator is gone.
        deadline = time.time() + 60
        alive = True
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
                # An ended process nobody has reaped yet counts as gone.
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        alive = False
                        break
            except (ProcessLookupError, FileNotFoundError):
                alive = False
                break
            time.sleep(0.05)
        if alive:
            os.kill(pid, 9)
        self.assertFalse(alive, "simulator outlived its parent")

    def test_refuses_non_loopback(self):
        p = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "korvane_sim.py"),
                            "--host", "0.0.0.0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"loopback only", p.stderr)


class ApplianceManagement(unittest.TestCase):
    """The appliance management's update state, history, backup jobs and
    the analytics sink, through plain HTTP and JSON-RPC."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.control("reset")

    def http(self, method, path, body=b"", headers=None):
        import http.client
        c = http.client.HTTPConnection(self.sim.info["host"], self.sim.info["http_port"], timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def rpc(self, service, op, inp):
        import json
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": "invoke",
                           "params": {"serviceId": service, "operationId": op, "input": inp}}).encode()
        status, out = self.http("POST", "/api", body, {"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        return json.loads(out)["result"]

    def test_update_state_answers_in_turn(self):
        self.assertEqual(self.http("GET", "/rest/appliance/update"), (200, b'{"state":"UP_TO_DATE"}'))
        self.sim.control("appliance_update", {"answers": [{"status": 500, "body": "<html>"},
                                                          {"body": '{"state":"INSTALL_IN_PROGRESS"}'}]})
        self.assertEqual(self.http("GET", "/rest/appliance/update"), (500, b"<html>"))
        for _ in range(2):  # the last answer repeats
            self.assertEqual(self.http("GET", "/rest/appliance/update"), (200, b'{"state":"INSTALL_IN_PROGRESS"}'))
        self.assertEqual(len(self.sim.control("appliance_update")), 4)

    def test_history_filed_once_per_version(self):
        info = {"STRUCTURE": {"operation-input": {"version": "9.0.0.0", "info": {"STRUCTURE": {
            "com.tarvik.appliance.update.history_internal.info": {"name": "korvane", "build": 12345}}}}}}
        self.assertIn("output", self.rpc("com.tarvik.appliance.update.history_internal", "set", info))
        again = self.rpc("com.tarvik.appliance.update.history_internal", "set", info)
        self.assertIn("com.tarvik.quarn.std.errors.already_exists", again["error"]["ERROR"])
        filed = self.sim.control("appliance_history")
        self.assertEqual([(h["path"], h["info"]["build"]) for h in filed],
                         [("/appliance/update/history/9.0.0.0", 12345)])
        self.sim.control("appliance_history", {"fail": "unauthorized", "clear": True})
        self.assertIn("com.tarvik.quarn.std.errors.unauthorized",
                      self.rpc("com.tarvik.appliance.update.history_internal", "set", info)["error"]["ERROR"])
        self.assertEqual(self.sim.control("appliance_history"), [])

    def test_backup_jobs_listed_as_map_entries(self):
        self.assertEqual(self.rpc("com.tarvik.appliance.recovery.backup.job.details", "list", {})["output"], [])
        self.sim.control("backup_jobs", {"jobs": {"b-1": {"status": "SUCCEEDED", "end_time": "2026-01-02T03:04:05.000Z"}}})
        out = self.rpc("com.tarvik.appliance.recovery.backup.job.details", "list", {})["output"]
        entry = out[0]["STRUCTURE"]["map-entry"]
        self.assertEqual(entry["key"], "b-1")
        job = entry["value"]["STRUCTURE"]["com.tarvik.appliance.recovery.backup.job.details.info"]
        self.assertEqual((job["status"], job["end_time"], job["size"]),
                         ("SUCCEEDED", {"OPTIONAL": "2026-01-02T03:04:05.000Z"}, {"OPTIONAL": None}))
        self.sim.control("backup_jobs", {"fail": True})
        self.assertIn("error", self.rpc("com.tarvik.appliance.recovery.backup.job.details", "list", {}))

    def test_analytics_sink_up_down_and_dropping(self):
        import http.client
        path = "/analytics/telemetry/ph/api/hyper/send?_c=zelc&_i=x"
        self.assertEqual(self.http("POST", path, b'{"a":1}')[0], 200)
        self.sim.control("analytics", {"mode": "down"})
        self.assertEqual(self.http("POST", path, b'{"a":2}')[0], 503)
        self.sim.control("analytics", {"mode": "drop"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.http("POST", path, b'{"a":3}')
        seen = self.sim.control("analytics")
        self.assertEqual([(s["mode"], s["body"], s["query"]) for s in seen],
                         [("up", '{"a":1}', "_c=zelc&_i=x"), ("down", '{"a":2}', "_c=zelc&_i=x"),
                          ("drop", '{"a":3}', "_c=zelc&_i=x")])


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
