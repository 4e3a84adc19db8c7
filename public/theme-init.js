// Applies the saved colour theme to the root element before anything is painted. Runs as a
// classic, synchronous script from the document head; from mount on the page's ThemeProvider
// owns the class. Touches nothing but local storage (read only) and one class.
(function () {
  var theme = "light";
  try {
    if (window.localStorage.getItem("vardel-theme") === "dark") theme = "dark";
  } catch (e) {
    // Storage blocked or unavailable: stay light.
  }
  document.documentElement.classList.add(theme);
})();
