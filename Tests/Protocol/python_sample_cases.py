#!/usr/bin/env python3
"""Cases of the Python sample web service's decisions that the protocol
scenario does not reach: expiry, validity capping, schemes, bad input and
credentials. Each case calls the service's Directory and BasicAuth directly,
with a clock of its own. Usage: python_sample_cases.py SAMPLE_SCRIPT"""

import base64
import importlib.util
import sys
import unittest

spec = importlib.util.spec_from_file_location("vantiro_sample_auth", sys.argv.pop(1))
sample = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sample)

STUDY = "study-id"
STUDY_UID = "1.2.3"
DATA = {
    "users": {"user-token": {"name": "u", "permissions": ["view"], "authorized-labels": ["a"], "validity": 30}},
    "resource-tokens": {"share-token": {"studies": [STUDY_UID], "methods": ["get"], "validity": 60}},
    "roles": {"roles": {}},
}


class Clock:
    def __init__(self, now=1000):
        self.now = now

    def __call__(self):
        return self.now


def validation(token=None, level="study", method="get", vantiro_id=STUDY, dicom_uid=STUDY_UID):
    request = {"method": method, "level": level, "vantiro-id": vantiro_id, "dicom-uid": dicom_uid,
               "server-id": None}
    if token is not None:
        request.update({"token-key": "token", "token-value": token})
    return request


class ValidationTests(unittest.TestCase):
    def test_decisions(self):
        directory = sample.Directory(DATA)
        cases = [
            ("a data token on its study", validation("share-token"), True, 60),
            ("by host identifier alone", validation("share-token", dicom_uid=""), False, 0),
            ("with a Bearer scheme", validation("Bearer share-token"), True, 60),
            ("another method", validation("share-token", method="delete"), False, 0),
            ("another level", validation("share-token", level="series"), False, 0),
            ("another study", validation("share-token", vantiro_id="x", dicom_uid="9.9"), False, 0),
            ("a user token", validation("user-token"), False, 0),
            ("the anonymous user", validation(None), False, 0),
            ("identifiers of the wrong type", validation("share-token", vantiro_id=[1], dicom_uid=5), False, 0),
        ]
        for title, request, granted, validity in cases:
            with self.subTest(title):
                answer = directory.validate(request)
                self.assertEqual(200, answer.status)
                self.assertEqual({"granted": granted, "validity": validity}, answer.body)

    def test_a_request_without_method_is_bad(self):
        self.assertEqual(400, sample.Directory(DATA).validate({"level": "study"}).status)

    def test_created_token_is_capped_by_its_lifetime_then_expires(self):
        clock = Clock()
        directory = sample.Directory(DATA, clock=clock)
        created = directory.create_token("viewer-instant-link", {
            "type": "viewer-instant-link", "resources": [{"vantiro-id": STUDY}], "validity-duration": 25})
        self.assertEqual(200, created.status)
        token = created.body["token"]

        self.assertEqual({"granted": True, "validity": 25}, directory.validate(validation(token)).body)
        clock.now += 20
        self.assertEqual({"granted": True, "validity": 5}, directory.validate(validation(token)).body)
        clock.now += 5
        self.assertEqual({"granted": False, "validity": 0}, directory.validate(validation(token)).body)
        self.assertEqual("expired", directory.decode_token({"token-key": "token", "token-value": token})
                         .body["error-code"])


class CreationTests(unittest.TestCase):
    def test_refusals(self):
        directory = sample.Directory(DATA)
        cases = [
            ("no resource", {"type": "t", "resources": []}),
            ("a null resource", {"type": "t", "resources": [None]}),
            ("a resource without identifier", {"type": "t", "resources": [{"url": "http://x"}]}),
            ("a series", {"type": "t", "resources": [{"vantiro-id": STUDY, "level": "series"}]}),
            ("a zero duration", {"type": "t", "resources": [{"vantiro-id": STUDY}], "validity-duration": 0}),
            ("a bad date", {"type": "t", "resources": [{"vantiro-id": STUDY}], "expiration-date": "soon"}),
            ("not an object", []),
        ]
        for title, request in cases:
            with self.subTest(title):
                self.assertEqual(400, directory.create_token("t", request).status)

    def test_link_of_a_study_by_dicom_uid(self):
        directory = sample.Directory(DATA, links_base="http://host:8042/")
        answer = directory.create_token("t", {"type": "t", "resources": [{"dicom-uid": STUDY_UID}]})
        token = answer.body["token"]
        self.assertEqual("http://host:8042/dicom-web/studies/1.2.3/metadata?token=" + token, answer.body["url"])
        self.assertEqual({"token-type": "t", "redirect-url": answer.body["url"]},
                         directory.decode_token({"token-key": "token", "token-value": token}).body)


class ProfileAndRolesTests(unittest.TestCase):
    def test_profiles(self):
        directory = sample.Directory(DATA)
        known = directory.get_profile({"token-key": "Authorization", "token-value": "Bearer user-token",
                                       "identifier": None})
        self.assertEqual(200, known.status)
        self.assertEqual({"name": "u", "permissions": ["view"], "authorized-labels": ["a"], "validity": 30},
                         known.body)
        self.assertEqual(401, directory.get_profile({"token-key": "token", "token-value": "share-token"}).status)
        self.assertEqual(401, directory.get_profile({"identifier": None}).status)

    def test_roles_must_be_an_object(self):
        directory = sample.Directory(DATA)
        self.assertEqual(400, directory.set_roles([1, 2]).status)
        self.assertEqual({"roles": {}}, directory.get_roles().body)

    def test_bad_data_is_refused(self):
        for data in ({"users": []}, {"users": {"t": {}}},
                     {"resource-tokens": {"t": {"validity": -1}}},
                     {"users": {"t": {"name": "n"}}, "resource-tokens": {"t": {}}}):
            with self.subTest(str(data)):
                self.assertRaises(sample.BadData, sample.Directory, data)


class CredentialsTests(unittest.TestCase):
    def test_basic_authentication(self):
        credentials = sample.BasicAuth("devhost", "secret")
        good = "Basic " + base64.b64encode(b"devhost:secret").decode()
        cases = [
            (good, True),
            ("basic " + good[6:], True),
            ("Basic " + base64.b64encode(b"devhost:other").decode(), False),
            ("Basic not-base64!", False),
            ("Bearer xyz", False),
            (None, False),
        ]
        for header, accepted in cases:
            with self.subTest(str(header)):
                self.assertEqual(accepted, credentials.accepts(header))
        self.assertTrue(sample.BasicAuth().accepts(None))


if __name__ == "__main__":
    unittest.main(verbosity=1)
