* Draws one time step of a variable as a shaded map over the continents, with a colour bar.
*   grads -blc "run script/map.gs CTL VAR WHEN PNG STYLE TITLE..."
* WHEN is a time step (12) or a GrADS date (15dec1982), which picks the step the descriptor's
* time axis dates so, whatever the run's first year.
* STYLE "anomaly" shades symmetric levels blue to red around zero; any other word lets
* GrADS choose the levels. Debian's GrADS has no cbarn.gs, so the bar is drawn here.
function main(args)
  ctl = subwrd(args, 1)
  var = subwrd(args, 2)
  when = subwrd(args, 3)
  png = subwrd(args, 4)
  style = subwrd(args, 5)
  title = ''
  n = 6
  while (subwrd(args, n) != '')
    title = title ' ' subwrd(args, n)
    n = n + 1
  endwhile
  'open ' ctl
  if (valnum(when) = 0)
    'set time ' when
  else
    'set t ' when
  endif
  'set mpdraw on'
  'set map 1 1 4'
  'set grads off'
  'set gxout shaded'
  if (style = 'anomaly')
    'set rgb 16 33 102 172'
    'set rgb 17 67 147 195'
    'set rgb 18 146 197 222'
    'set rgb 19 209 229 240'
    'set rgb 20 253 219 199'
    'set rgb 21 244 165 130'
    'set rgb 22 214 96 77'
    'set rgb 23 178 24 43'
    'set clevs -4 -3 -2 -1 1 2 3 4'
    'set ccols 16 17 18 19 0 20 21 22 23'
  endif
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
    'set line 1'
    'draw rec ' left ' ' bottom ' ' right ' ' top
    if (k > 1)
      label = bottom - 0.05
      'draw string ' left ' ' label ' ' subwrd(line, 2)
    endif
    k = k + 1
  endwhile
return
