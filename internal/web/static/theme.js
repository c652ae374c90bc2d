// Runs in the head before the body is drawn, so that the first paint already
// has the colours of the theme chosen last in this browser.
"use strict";
try {
  const theme = localStorage.getItem("kiv.theme");
  if (theme) document.documentElement.setAttribute("data-theme", theme);
} catch {
  // storage disabled: the theme comes from the account once signed in
}
