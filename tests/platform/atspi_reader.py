"""A screen reader's one look at an application on the accessibility bus, for the bridge's tests.

Usage: atspi_reader.py APPLICATION dump
       atspi_reader.py APPLICATION act PATH ACTION [ARGUMENTS]
       atspi_reader.py APPLICATION watch EVENT...

dump prints one line per object of the application, depth first, each field after a tab:
  path (child indexes from the application, "/" between), role, name, description, states
  (sorted, ","), screen extents (x,y,width,height), interfaces besides Accessible, Component
  and Collection (sorted, ","), the text (Text), the value and its range (Value).
act does one thing to the object at PATH: click, focus, settext TEXT, insert POSITION TEXT,
delete START END, select START END, caret OFFSET, value NUMBER; it prints "ok" or "refused".
watch registers for the events named, prints "ready", then one line per event of the
application ("type<tab>name of the source<tab>detail1") until it is ended.
Exit status 3 when the application is not on the bus.
"""

import sys

import pyatspi

IGNORED_INTERFACES = {"Accessible", "Component", "Collection"}


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            return app
    return None


def describe(path, accessible):
    accessible.clearCache()
    states = sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates())
    interfaces = sorted(set(pyatspi.listInterfaces(accessible)) - IGNORED_INTERFACES)
    extents = "-"
    if "Component" in pyatspi.listInterfaces(accessible):
        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        extents = "%d,%d,%d,%d" % (box.x, box.y, box.width, box.height)
    text = ""
    if "Text" in interfaces:
        text_iface = accessible.queryText()
        selections = [text_iface.getSelection(i) for i in range(text_iface.getNSelections())]
        text = "%s@%d%s" % (text_iface.getText(0, -1), text_iface.caretOffset,
                            "".join("[%d,%d]" % s for s in selections))
    value = ""
    if "Value" in interfaces:
        v = accessible.queryValue()
        value = "%g in %g..%g" % (v.currentValue, v.minimumValue, v.maximumValue)
    return "\t".join([path, accessible.getRoleName(), accessible.name, accessible.description,
                      ",".join(states), extents, ",".join(interfaces), text, value])


def dump(accessible, path=""):
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        child_path = "%s/%d" % (path, index) if path else str(index)
        print(describe(child_path, child))
        dump(child, child_path)


def act(app, path, action, arguments):
    target = app
    for index in path.split("/"):
        target = target.getChildAtIndex(int(index))
    if action == "click":
        return target.queryAction().doAction(0)
    if action == "focus":
        return target.queryComponent().grabFocus()
    if action == "settext":
        return target.queryEditableText().setTextContents(arguments[0])
    if action == "insert":
        text = arguments[1]
        return target.queryEditableText().insertText(int(arguments[0]), text, len(text))
    if action == "delete":
        return target.queryEditableText().deleteText(int(arguments[0]), int(arguments[1]))
    if action == "select":
        return target.queryText().setSelection(0, int(arguments[0]), int(arguments[1]))
    if action == "caret":
        return target.queryText().setCaretOffset(int(arguments[0]))
    if action == "value":
        target.queryValue().currentValue = float(arguments[0])
        return True
    raise SystemExit("unknown action %s" % action)


def watch(app, kinds):
    def report(event):
        if event.source.getApplication() == app:
            print("%s\t%s\t%d" % (event.type, event.source.name, event.detail1), flush=True)

    pyatspi.Registry.registerEventListener(report, *kinds)
    print("ready", flush=True)
    pyatspi.Registry.start()


def main():
    app = application(sys.argv[1])
    if app is None:
        return 3
    if sys.argv[2] == "watch":
        watch(app, sys.argv[3:])
    elif sys.argv[2] == "dump":
        dump(app)
    else:
        print("ok" if act(app, sys.argv[3], sys.argv[4], sys.argv[5:]) else "refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
