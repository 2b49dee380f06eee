# Draws the charts of scripts/compare.sh: one panel a measure (wall time,
# output size over the input's, and for JPEG the blocks changed outside the
# corners), in each a group of bars a picture, one bar a tool, its value on
# top. scripts/compare_report.py writes the data (DATA-time.dat, ...: a
# picture a line, its index then a value a tool, "-" for none) and the
# variables this reads (data, out, tools, tool[], colour[], pictures, panels, logtime,
# title, blocksnote, the x tics), then runs gnuplot on this file.

set terminal pngcairo size 1200, 330 * panels + 60 font "DejaVu Sans,11" noenhanced
set output out
set datafile missing "-"

width = 0.8 / tools                                  # of one bar; a group spans 0.8
x(j) = column(1) + (j - (tools + 1) / 2.0) * width   # the middle of tool j's bar
shown(v, format) = (v == 0 ? "0" : sprintf(format, v))
seconds(v) = sprintf(v < 10 ? "%.2f" : "%.1f", v)

set style fill solid 0.9 border rgb "#404040"
set xrange [-0.5 : pictures - 0.5]
set grid ytics lc rgb "#d0d0d0"
set border 3
set tics nomirror
set key top center horizontal outside reverse Left samplen 1.5 width 1 maxrows 1
set offsets 0, 0, graph 0.12, 0   # room for the values over the bars
set lmargin 12
set bmargin 4

set multiplot layout panels, 1 title title font ",14"

# Wall time; on a log scale when the pictures' times are far apart.
if (logtime) {
    set logscale y
    set autoscale yfixmax   # the top at the tallest bar (and the offset above), not the next power of 10
    set ylabel "wall time, s (log scale)"
} else {
    set yrange [0:*]
    set ylabel "wall time, s"
}
plot for [j = 1:tools] data . "-time.dat" using (x(j)):(column(j + 1)):(width) with boxes lc rgb colour[j] title tool[j], \
     for [j = 1:tools] data . "-time.dat" using (x(j)):(column(j + 1)):(seconds(column(j + 1))) \
         with labels offset 0, 0.6 font ",9" notitle
unset logscale y
set autoscale y

# Output size over the input's; the dashed line is the input's size.
set key off
set yrange [0:*]
set ylabel "output size / input's size"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "#202020" front
plot for [j = 1:tools] data . "-size.dat" using (x(j)):(column(j + 1)):(width) with boxes lc rgb colour[j] notitle, \
     for [j = 1:tools] data . "-size.dat" using (x(j)):(column(j + 1)):(shown(column(j + 1), "%.3f")) \
         with labels offset 0, 0.6 font ",9" notitle
unset arrow 1

# JPEG: the 8x8 blocks whose coefficients differ from the input's outside
# the blocks covering the corners, in % of all blocks.
if (panels > 2) {
    set yrange [0:105]
    set ylabel "blocks changed outside\nthe corners, % of all"
    set title blocksnote font ",10"   # which tools' blocks could not be compared, and why
    plot for [j = 1:tools] data . "-blocks.dat" using (x(j)):(column(j + 1)):(width) with boxes lc rgb colour[j] notitle, \
         for [j = 1:tools] data . "-blocks.dat" using (x(j)):(column(j + 1)):(shown(column(j + 1), "%.1f")) \
             with labels offset 0, 0.6 font ",9" notitle
}
unset multiplot
