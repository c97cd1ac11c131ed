// The page's state, in one place. Every module reads and changes it here;
// nothing else keeps a copy of what the page shows.

export const state = {
  // The settings as the camera holds them (the last answer of
  // get_all_parameters), and as shown with the unsaved edits. Both null
  // until the camera has answered: the form is then not saved or exported.
  stored: null,
  settings: null,
  loadError: '',
  // The camera's rules for each key of set_all_parameters (Map key -> rule),
  // null while the camera has not given them.
  keys: null,
  dirty: false,
  // Fields whose typed value breaks its rule: Map key -> message.
  fieldErrors: new Map(),
  // The areas editor.
  selected: 'bed1',
  placing: null,       // {shape, next} while corners are placed one by one
  dragging: null,      // {shape, index}
  view: { w: 1600, h: 900 },
  streams: [],         // /platform/streams
  // The alarms: the current state of each event (by key), the alarm log
  // entries loaded so far (by id), and what the nurse has muted here.
  current: new Map(),
  log: new Map(),
  oldestId: null,
  moreHistory: false,
  historyServed: null, // null: not asked yet, false: the camera has no history
  pendingImport: null, // {pairs, changes} while an imported file waits for Save
  devMode: null,       // null: not known
  pendingForce: null,  // {s, note}: a save the calibration check stopped, for "Save anyway"
};

export const $ = (id) => document.getElementById(id);
