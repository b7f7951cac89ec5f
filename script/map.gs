* Draws the first time step of a variable as a shaded map with a colour bar.
*   grads -blc "run script/map.gs CTL VAR PNG TITLE..."
function main(args)
  ctl = subwrd(args, 1)
  var = subwrd(args, 2)
  png = subwrd(args, 3)
  title = ''
  n = 4
  while (subwrd(args, n) != '')
    title = title ' ' subwrd(args, n)
    n = n + 1
  endwhile
  'open ' ctl
  'set mpdraw off'
  'set grads off'
  'set gxout shaded'
  'd ' var
  colourbar()
  'draw title ' title
  'printim ' png ' white'
  'quit'
return

* A horizontal bar under the plot, one box per shade, labelled at the boundaries.
function colourbar()
  'q shades'
  shades = result
  first = sublin(shades, 1)
  count = subwrd(first, 5)
  'q gxinfo'
  info = result
  xline = sublin(info, 3)
  yline = sublin(info, 4)
  x1 = subwrd(xline, 4)
  x2 = subwrd(xline, 6)
  y1 = subwrd(yline, 4)
  width = (x2 - x1) / count
  top = y1 - 0.45
  bottom = top - 0.2
  'set string 1 tc 3'
  'set strsiz 0.1'
  k = 1
  while (k <= count)
    line = sublin(shades, k + 1)
    colour = subwrd(line, 1)
    left = x1 + (k - 1) * width
    right = left + width
    'set line ' colour
    'draw recf ' left ' ' bottom ' ' right ' ' top
    if (k > 1)
      label = bottom - 0.05
      'draw string ' left ' ' label ' ' subwrd(line, 2)
    endif
    k = k + 1
  endwhile
return
