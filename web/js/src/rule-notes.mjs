// The rule editor's notes: a wildcard typed for an operator that takes it as it is, and how many
// items of the projects' last simulations the rule being edited would skip. Pure functions: the
// tests run them under node.
import { NAME_OPERATORS, ruleChoiceName } from './model.mjs';

// The name operators the rule editor offers: the plain ones, and "matches", which takes "*" (any
// run of characters) and "?" (one character) as wildcards.
export const RULE_NAME_OPERATORS = [...NAME_OPERATORS, ['matches', 'matches']];

// The warning for a condition whose value holds "*" or "?" while its operator compares the value
// as it is; empty when there is nothing to say.
export function wildcardWarning(field, op, value) {
  if (field === 'size' || op === 'matches' || !/[*?]/.test(String(value ?? ''))) return '';
  const named = RULE_NAME_OPERATORS.find(([v]) => v === op);
  return '"' + (named ? named[1] : op) + '" takes * and ? as they are: choose "matches" to use them as wildcards.';
}

function itemsText(n) {
  return n + (n === 1 ? ' item' : ' items');
}

export const SKIPS_FAILED = 'The items this rule would skip could not be counted.';

// The lines under the conditions for an answer of "/api/rule-skips" ({projects: [{name,
// skipped, items}]}): one per project with a simulation, or one saying there is none yet; the
// program's reason when it refused.
export function ruleSkipsLines(answer) {
  if (!answer || answer.ok === false) return [(answer && answer.error) || SKIPS_FAILED];
  const projects = answer.projects || [];
  if (projects.length === 0) {
    return ['No simulation yet: simulate a project to see how many of its items this rule would skip.'];
  }
  return projects.map((p) => {
    const name = '"' + ruleChoiceName(String(p.name ?? '')) + '": ';
    const items = Number(p.items) || 0;
    const skipped = Number(p.skipped) || 0;
    if (items === 0) return name + 'its last simulation found no items.';
    if (skipped === 0) return name + 'none of the ' + itemsText(items) + ' of its last simulation would be skipped.';
    return name + 'this rule would skip ' + skipped + ' of the ' + itemsText(items) + ' of its last simulation.';
  });
}
