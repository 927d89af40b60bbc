"""A small login form that reports, as JSON lines on stdout, what it receives.

Run as a program: `python3 form_window.py PICTURE.png`.  It shows a heading
"Please sign in to continue", "Username"
and "Password" labels with entries, an "OK" button, a green (#00ff00) square
and the given picture, and prints one JSON object per line:

- {"event": "ready", "widgets": {name: [x, y, width, height], ...}} once it is
  drawn, boxes in screen pixels;
- {"event": "click", "widget": name, "x": ..., "y": ..., "button": n} for every
  mouse press, at screen coordinates (name is null off our widgets);
- {"event": "press", "widget": "ok"} when the button is activated;
- {"event": "fields", "username": ..., "password": ...} after every change of a field.

Only tkinter and the standard library: it runs in its own process, so the
test's event loop never waits on Tk.
"""

import json
import sys
import tkinter as tk

WINDOW_AT = (100, 80)
GREEN = "#00ff00"


def main(picture_path):
    root = tk.Tk()
    root.title("Corvane test form")
    root.geometry("+%d+%d" % WINDOW_AT)
    root.configure(bg="#d9d9d9", padx=16, pady=16)

    def emit(**event):
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()

    username, password = tk.StringVar(root), tk.StringVar(root)
    font = ("DejaVu Sans", 12)
    widgets = {
        "heading": tk.Label(root, text="Please sign in to continue", font=("DejaVu Sans", 14)),
        "username_label": tk.Label(root, text="Username", font=font),
        "username": tk.Entry(root, textvariable=username, width=24, font=font),
        "password_label": tk.Label(root, text="Password", font=font),
        "password": tk.Entry(root, textvariable=password, width=24, font=font, show="*"),
        "ok": tk.Button(root, text="OK", font=font, width=6, command=lambda: emit(event="press", widget="ok")),
        "square": tk.Canvas(root, width=40, height=40, bg=GREEN, highlightthickness=0, borderwidth=0),
    }
    picture = tk.PhotoImage(file=picture_path)
    widgets["picture"] = tk.Label(root, image=picture, borderwidth=0, highlightthickness=0, padx=0, pady=0)

    # Labels at the left, each entry well to the right of its label (the
    # agent's default for a field is 200 pixels right of the label's centre).
    widgets["heading"].grid(row=0, column=0, columnspan=2, sticky="w", pady=(0, 16))
    widgets["username_label"].grid(row=1, column=0, sticky="w", pady=8)
    widgets["username"].grid(row=1, column=1, sticky="w", padx=(90, 0))
    widgets["password_label"].grid(row=2, column=0, sticky="w", pady=8)
    widgets["password"].grid(row=2, column=1, sticky="w", padx=(90, 0))
    widgets["ok"].grid(row=3, column=0, sticky="w", pady=(24, 8))
    widgets["square"].grid(row=4, column=0, sticky="w", pady=16)
    widgets["picture"].grid(row=4, column=1, sticky="w", padx=(90, 0))

    names = {str(w): name for name, w in widgets.items()}

    def on_press(event):
        emit(event="click", widget=names.get(str(event.widget)), x=event.x_root, y=event.y_root,
             button=event.num)

    root.bind_all("<ButtonPress>", on_press, add="+")

    def on_change(*_):
        emit(event="fields", username=username.get(), password=password.get())

    username.trace_add("write", on_change)
    password.trace_add("write", on_change)

    def ready():
        root.update_idletasks()
        emit(event="ready", widgets={
            name: [w.winfo_rootx(), w.winfo_rooty(), w.winfo_width(), w.winfo_height()]
            for name, w in widgets.items()})

    root.wait_visibility()
    root.after(200, ready)
    root.mainloop()


if __name__ == "__main__":
    main(sys.argv[1])
