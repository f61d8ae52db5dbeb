// Loads the ES-module core of the extension that GNOME Shell 45 and later
// load, with this machine's Meta and St, and prints what it exports: the
// one check here of the module format, which GNOME Shell 43 cannot load.
//   gjs -m module_loads.js EXTENSION_FOLDER
const [folder] = ARGV;
const {ClipboardDoor} = await import(`file://${folder}/clipboardDoor.js`);
print(`ClipboardDoor: ${typeof ClipboardDoor}`);
