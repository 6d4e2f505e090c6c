// What the viewer's users must see of the sample store (Samples/data/store.json):
// a user sees the studies that carry one of her labels, "*" sees them all.
// Shared by the Node and the browser checks of the viewer; also counts and
// prints their checks.
'use strict';

const fs = require('fs');

function readStudies(storeFile) {
  const store = JSON.parse(fs.readFileSync(storeFile, 'utf8'));
  const studies = [];
  for (const patient of store.Patients) {
    for (const study of patient.Studies) {
      studies.push({ uid: study.StudyInstanceUID, labels: study.Labels || [] });
    }
  }
  return studies;
}

/** The sorted StudyInstanceUIDs that a user with these labels sees. */
function visibleStudies(studies, labels) {
  return studies
    .filter((study) => labels.includes('*') || study.labels.some((label) => labels.includes(label)))
    .map((study) => study.uid)
    .sort();
}

class Checks {
  constructor() {
    this.passed = 0;
    this.failed = 0;
  }

  check(title, ok, detail) {
    if (ok) {
      this.passed++;
      console.log(`ok: ${title}`);
    } else {
      this.failed++;
      console.log(`FAILED: ${title}${detail ? ` (${detail})` : ''}`);
    }
  }

  same(title, actual, expected) {
    this.check(title, JSON.stringify(actual) === JSON.stringify(expected),
               `got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  }

  /** Prints the closing line; the exit status of the process. */
  summary() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    return this.failed === 0 ? 0 : 1;
  }
}

module.exports = { readStudies, visibleStudies, Checks };
