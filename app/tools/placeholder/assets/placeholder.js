// Stands in for the page when the back end is built without it.
document.getElementById('root').textContent = 'Brimtala: the page was not built into this program.';
