// The report page is rendered whole by the program. Its script makes the local folder links
// open the folder in the file manager, and points the CSV link at the project of the page's
// address (the page data carries no identifier).
import { initOpenFolderLinks } from './open-folder.mjs';

// The CSV download of the report at `search` (the page's query); empty without a project.
export function reportCsvHref(search) {
  const id = new URLSearchParams(search).get('id');
  return id ? 'report-csv?id=' + encodeURIComponent(id) : '';
}

export function startReportPage() {
  initOpenFolderLinks(document);
  const csv = document.getElementById('report-csv');
  const href = reportCsvHref(window.location.search);
  if (csv && href) {
    csv.setAttribute('href', href);
    csv.classList.remove('is-hidden');
  }
}
