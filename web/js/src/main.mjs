// The front end's entry: the script tag's data-p names the page it runs on.
import { startMainPage } from './main-page.mjs';
import { startRulesPage } from './rules-page.mjs';
import { startReportPage } from './report-page.mjs';
import { startDiffPage } from './diff-page.mjs';

// The tag is found by its attribute: a deferred script has no currentScript.
const script = document.currentScript || document.querySelector('script[data-p]');
const pageKind = script ? script.getAttribute('data-p') : '';

function start() {
  if (pageKind === 'm') startMainPage(script);
  else if (pageKind === 'r') startRulesPage();
  else if (pageKind === 're') startReportPage();
  else if (pageKind === 'd') startDiffPage();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
