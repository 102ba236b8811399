# Bar chart of bench/compare.sh results: one bar per row, throughput in
# MiB/s of the volume's used bytes on a log scale; revu, limits and peers in
# their own colours.
#   gnuplot -e "datafile='rows.dat'; outfile='compare.png'; titletext='...'" bench/plot.gnuplot
# datafile: tab-separated index, label, throughput, kind (1 revu, 2 limit, 3 peer).
set terminal pngcairo size 1400,800 font "sans,9"
set output outfile
set datafile separator "\t"
set title titletext
set style fill solid 0.85 border -1
set boxwidth 0.75
set logscale y
set yrange [1:*]
set ylabel "MiB/s of the volume's used bytes (log scale)"
set grid ytics
set xtics rotate by 60 right nomirror
set bmargin 20
set key off
set linetype 1 lc rgb "#1f77b4"
set linetype 2 lc rgb "#2ca02c"
set linetype 3 lc rgb "#ff7f0e"
set label 1 "blue: revu   green: limit (openssl sha1, cat)   orange: peers" at graph 0.01, graph 0.97
plot datafile using 1:3:4:xtic(2) with boxes lc variable
