// The Fleet page.
