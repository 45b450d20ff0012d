# Bar chart of corvane's ratios from bench/results/latest.dat (>1: corvane better).
set terminal pngcairo size 1100,520 noenhanced font ",10"
set output outfile
set title "corvane (wss:// control) against an OpenSSH reverse tunnel and against direct (>1 = corvane better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.01:16]
set ytics ("1/64" 0.015625, "1/16" 0.0625, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "16" 16)
set grid ytics
set xtics rotate by -30 left
set key top right
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 dt 2
plot datafile using 2:xtic(1) title "vs ssh", '' using 3 title "vs direct"
