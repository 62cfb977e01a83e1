# A text field of another program for the typing tests and benchmarks: a tk entry that takes
# the focus, writes "READY" and then "<ms> <text>" on every change (Unix milliseconds), and
# empties itself on Return.
#   wish typing-field.tcl OUT TITLE
set out [open [lindex $argv 0] w]
fconfigure $out -buffering line
wm title . [lindex $argv 1]
entry .e -textvariable v -width 60
pack .e
bind .e <Return> {set v ""}
trace add variable v write {apply {{args} {global v out; puts $out "[clock milliseconds] $v"}}}
after 300 {focus -force .e; puts $out "READY"}
