// The rule editor's notes: the wildcard warning and the count of items a rule would skip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RULE_NAME_OPERATORS, ruleSkipsLines, wildcardWarning } from '../../web/js/src/rule-notes.mjs';

test('"matches" is offered after the plain name operators', () => {
  assert.deepEqual(RULE_NAME_OPERATORS.map(([v]) => v), ['is', 'beginsWith', 'endsWith', 'contains', 'matches']);
});

test('a wildcard is pointed out only where it is taken as it is', () => {
  const warned = '"ends with" takes * and ? as they are: choose "matches" to use them as wildcards.';
  assert.equal(wildcardWarning('name', 'endsWith', '*.log'), warned);
  assert.match(wildcardWarning('folder', 'is', 'build?'), /^"is" takes/);
  assert.equal(wildcardWarning('name', 'matches', '*.log'), '');
  assert.equal(wildcardWarning('name', 'endsWith', '.log'), '');
  assert.equal(wildcardWarning('size', 'equals', '*'), '');
  assert.equal(wildcardWarning('name', 'contains', undefined), '');
});

test('skipped items per simulated project, or a plain word that there is no simulation', () => {
  assert.deepEqual(ruleSkipsLines({ ok: true, projects: [] }),
    ['No simulation yet: simulate a project to see how many of its items this rule would skip.']);
  assert.deepEqual(ruleSkipsLines({ ok: true, projects: [
    { name: 'Photos', skipped: 3, items: 12 },
    { name: 'Web', skipped: 0, items: 1 },
    { name: 'Empty', skipped: 0, items: 0 },
    { name: 'x'.repeat(45), skipped: 1, items: 1 },
  ] }), [
    '"Photos": this rule would skip 3 of the 12 items of its last simulation.',
    '"Web": none of the 1 item of its last simulation would be skipped.',
    '"Empty": its last simulation found no items.',
    '"' + 'x'.repeat(40) + '…": this rule would skip 1 of the 1 item of its last simulation.',
  ]);
  assert.deepEqual(ruleSkipsLines({ ok: false, error: 'Maximum rule conditions count reached' }),
    ['Maximum rule conditions count reached']);
  assert.deepEqual(ruleSkipsLines(null), ['The items this rule would skip could not be counted.']);
});
